// Expanding and collapsing sections: from zero height, transparent and clipped, to at most the
// window's height, opaque. Svelte plays it through the Web Animations API, which the reduced
// motion rule of the stylesheet does not reach, so the preference is read here.
import { cubicInOut } from 'svelte/easing';

export function expand(_node: Element, { duration = 200 }: { duration?: number } = {}) {
  const reduced = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  return {
    duration: reduced ? 0.01 : duration,
    easing: cubicInOut,
    css: (t: number) => `overflow: hidden; max-height: ${t * 100}vh; opacity: ${t};`,
  };
}
