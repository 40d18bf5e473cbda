// What the desktop tests' probe scripts share. A probe script runs beside the page (sharing its
// document, not its code); the tests write each as this file followed by its own code.
const post = (text) => window.webkit.messageHandlers.tarnelProbe.postMessage(text);
// Waits until done() holds; fails naming what did not come.
const settle = async (what, done, ms = 20000) => {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 100)))
    if (done()) return;
  throw new Error(`no ${what} within ${ms} ms`);
};
const byText = (selector, text) =>
  [...document.querySelectorAll(selector)].find((el) => el.textContent.trim() === text);
// Sets a field's text as typing does, for the page's input handler.
const fill = (selector, text) => {
  const input = document.querySelector(selector);
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const shows = (text) => document.querySelector('main').innerText.includes(text);
