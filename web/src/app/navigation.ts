// The one router of the page, over the route table of the views.
import { Router } from './router.svelte';
import { routeTable } from './viewTable';

export const router = new Router(routeTable);

/** Click handler for in-app links: the page's address never changes. */
export function navigate(event: MouseEvent, path: string): void {
  event.preventDefault();
  router.push(path);
}
