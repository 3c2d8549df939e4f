// Display helpers: status labels, French dates, device names.

const statusLabels: Record<string, string> = {
  ongoing: 'En cours',
  completed: 'Terminé',
  hiatus: 'En pause',
  cancelled: 'Annulé',
  unknown: 'Statut inconnu',
};

export function statusLabel(status: string): string {
  return statusLabels[status] ?? status;
}

const longDate = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'long', year: 'numeric' });
const dateTime = new Intl.DateTimeFormat('fr-FR', {
  day: 'numeric',
  month: 'long',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
});

function parse(text: string | undefined): Date | null {
  if (!text) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** "12 mars 2024"; blank when the text is not a date. */
export function frenchDate(text: string | undefined): string {
  const d = parse(text);
  return d ? longDate.format(d) : '';
}

export function frenchDateTime(text: string | undefined): string {
  const d = parse(text);
  return d ? dateTime.format(d) : '';
}

/** A name for this device from its user agent. */
export function guessDeviceName(userAgent: string): string {
  if (userAgent.includes('iPhone')) return 'iPhone';
  if (userAgent.includes('iPad')) return 'iPad';
  if (userAgent.includes('Android')) return 'Android';
  return 'Navigateur';
}

export const defaultDeviceName = 'Nouvel appareil';
