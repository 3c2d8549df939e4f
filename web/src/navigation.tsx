// Client navigation over preact-iso's location: pushes a history entry only
// when the address changes.
import type { ComponentChildren } from 'preact';
import { useLocation } from 'preact-iso';

export function useNavigate(): (url: string, replace?: boolean) => void {
  const loc = useLocation();
  return (url: string, replace = false) => {
    const current = location.pathname + location.search;
    if (url === current) return;
    loc.route(url, replace);
  };
}

interface LinkProps {
  href: string;
  class?: string;
  title?: string;
  children?: ComponentChildren;
  onClick?: (ev: MouseEvent) => void;
  'aria-current'?: 'page';
  [data: `data-${string}`]: string | number | undefined;
}

/** An in-app link: plain anchor (open in a new tab works), routed on a plain click. */
export function Link({ href, onClick, children, ...rest }: LinkProps) {
  const navigate = useNavigate();
  return (
    <a
      {...rest}
      href={href}
      onClick={(e) => {
        onClick?.(e);
        if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
        // preact-iso routes every same-origin click from its window listener:
        // this link decides alone.
        e.stopPropagation();
        if (e.defaultPrevented) return;
        e.preventDefault();
        navigate(href);
      }}
    >
      {children}
    </a>
  );
}
