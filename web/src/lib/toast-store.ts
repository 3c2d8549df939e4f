// Notification stack: errors stay until closed, everything else leaves after 4 s.

export type ToastKind = 'success' | 'error' | 'info';

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export const toastLifetimeMs = 4000;

type Listener = (toasts: readonly Toast[]) => void;

export class ToastStore {
  private toasts: Toast[] = [];
  private nextId = 1;
  private listeners = new Set<Listener>();
  private timers = new Map<number, ReturnType<typeof setTimeout>>();

  list(): readonly Toast[] {
    return this.toasts;
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  push(kind: ToastKind, text: string): number {
    const id = this.nextId++;
    this.toasts = [...this.toasts, { id, kind, text }];
    if (kind !== 'error') {
      this.timers.set(
        id,
        setTimeout(() => this.dismiss(id), toastLifetimeMs),
      );
    }
    this.emit();
    return id;
  }

  dismiss(id: number): void {
    const timer = this.timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(id);
    const next = this.toasts.filter((t) => t.id !== id);
    if (next.length === this.toasts.length) return;
    this.toasts = next;
    this.emit();
  }

  private emit(): void {
    for (const fn of this.listeners) fn(this.toasts);
  }
}

export const toasts = new ToastStore();

export const toast = {
  success: (text: string) => toasts.push('success', text),
  error: (text: string) => toasts.push('error', text),
  info: (text: string) => toasts.push('info', text),
};
