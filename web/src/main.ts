// The start-up entry: runs once each time the page loads.
import './design/app.css';
import { mount } from 'svelte';
import App from './app/App.svelte';
import { installErrorHandler } from './app/errors';
import { router } from './app/navigation';
import { ensureViewport } from './app/viewport';
import { startBridge } from './app/stores.svelte';

// The root component App is mounted below, once navigation and the viewport are in place.
installErrorHandler(window);
router.push('/'); // redirects to "/search": Search is always the first view
ensureViewport(document);
mount(App, { target: document.getElementById('app')! });
// The core runs the start-up sequence once it has the page's hello.
startBridge();
