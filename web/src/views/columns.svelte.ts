// How many cards a grid row holds at the window's width: the breakpoints of the grid classes
// (md 48rem: two, lg 64rem: three), for lists that lay out rows themselves.
export function gridColumns(): { readonly count: number } {
  const grid = $state({ count: 1 });
  $effect(() => {
    const medium = window.matchMedia('(min-width: 48rem)');
    const wide = window.matchMedia('(min-width: 64rem)');
    const update = () => (grid.count = wide.matches ? 3 : medium.matches ? 2 : 1);
    update();
    medium.addEventListener('change', update);
    wide.addEventListener('change', update);
    return () => {
      medium.removeEventListener('change', update);
      wide.removeEventListener('change', update);
    };
  });
  return grid;
}
