import { Link } from '../../navigation';

export function NotFoundScreen({ path }: { path: string }) {
  return (
    <section class="not-found">
      <h1>Cette page n'existe pas</h1>
      <p class="muted">
        <code>{path}</code>
      </p>
      <div class="row">
        <Link href="/" class="btn btn-primary">
          Aller à ma bibliothèque
        </Link>
        <Link href="/accueil" class="btn">
          Accueil
        </Link>
      </div>
    </section>
  );
}
