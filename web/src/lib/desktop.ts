// Optional bindings of the desktop application window.

interface DesktopWindow {
  krIsDesktopApp?: () => boolean;
  krAppHide?: () => void;
  krAppQuit?: () => void;
  krCloseDialogShown?: () => void;
}

const w = (): DesktopWindow => window as unknown as DesktopWindow;

export const desktop = {
  isApp: (): boolean => {
    try {
      return w().krIsDesktopApp?.() === true;
    } catch {
      return false;
    }
  },
  hide: () => w().krAppHide?.(),
  quit: () => w().krAppQuit?.(),
  closeDialogShown: () => w().krCloseDialogShown?.(),
};
