import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, messageOf, type DownloadJob, type StorageStatus } from '../api';
import { createRefresher, isActive } from '../lib/downloads';
import { useLiveEvents } from './use-events';
import { useOnVisible } from './use-visible';

// While a job waits or runs, the list is also read on this beat: an event
// lost on the way (a dropped stream, a full queue) only delays the view.
const activeBeatMs = 5000;

export interface DownloadQueue {
  jobs: DownloadJob[] | null;
  storage: StorageStatus | null;
  /** The last read's failure, '' once a read succeeds. */
  error: string;
  reload: () => Promise<void>;
}

/**
 * The download queue (and the storage guard when asked), kept live by the
 * event stream. Not `enabled`: nothing is read and `jobs` stays null.
 */
export function useDownloadQueue(withStorage: boolean, enabled = true): DownloadQueue {
  const [jobs, setJobs] = useState<DownloadJob[] | null>(null);
  const [storage, setStorage] = useState<StorageStatus | null>(null);
  const [error, setError] = useState('');
  const alive = useRef(true);

  const read = useCallback(async () => {
    try {
      const [list, guard] = await Promise.all([api.downloads(), withStorage ? api.storage() : Promise.resolve(null)]);
      if (!alive.current) return;
      setJobs(list.downloads);
      if (guard) setStorage(guard);
      setError('');
    } catch (err) {
      if (alive.current) setError(messageOf(err, 'Impossible de charger les téléchargements'));
    }
  }, [withStorage]);

  const latestRead = useRef(read);
  latestRead.current = read;
  const refresher = useRef<ReturnType<typeof createRefresher> | null>(null);
  if (!refresher.current) refresher.current = createRefresher(() => latestRead.current());
  const reload = useCallback(() => refresher.current!.trigger(), []);

  useEffect(
    () => () => {
      alive.current = false;
      refresher.current?.stop();
    },
    [],
  );
  useEffect(() => {
    if (enabled) void reload();
  }, [reload, enabled]);
  useLiveEvents(() => void reload(), enabled);
  useOnVisible(() => enabled && void reload());

  const active = jobs?.some(isActive) ?? false;
  useEffect(() => {
    if (!active) return;
    const t = setInterval(() => void reload(), activeBeatMs);
    return () => clearInterval(t);
  }, [active, reload]);

  return { jobs, storage, error, reload };
}
