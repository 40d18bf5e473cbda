export * from './icons';
export { default as ViewHeader } from './ViewHeader.svelte';
export { default as ProgressBar } from './ProgressBar.svelte';
export { default as HelpToggle } from './HelpToggle.svelte';
export { expand } from './motion';
export { dismissible, type Dismissible } from './dismiss';
