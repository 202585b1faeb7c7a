// The system-browser opener's click handler, on every page's window, in the
// bubble phase: it runs after the page's own listeners and the shell's body
// listener, and leaves alone whatever one of them cancelled.
(function () {
  if (window.__toolkitOpenerClick) return;
  window.__toolkitOpenerClick = true;
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var start = event.target;
    var link = start && start.closest ? start.closest('a[href]') : null;
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.href, window.location.href); } catch (e) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    var bridge = window.__INTERNALS__;
    if (!bridge || typeof bridge.invoke !== 'function') return;
    event.preventDefault();
    Promise.resolve(bridge.invoke('plugin:opener|open_url', { url: url.href })).catch(function () {});
  });
})();
