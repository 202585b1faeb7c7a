// The shell service's click handler, on the document body, in the bubble
// phase, whether or not an earlier listener cancelled the click: a "_blank"
// web, mail or telephone link is cancelled here, which keeps the opener's
// window listener off it, and asked of the open command.
(function () {
  if (window.__toolkitShellClick) return;
  window.__toolkitShellClick = true;
  function install() {
    if (!document.body) return;
    document.body.addEventListener('click', function (event) {
      var start = event.target;
      var link = start && start.closest ? start.closest('a') : null;
      if (!link || link.target !== '_blank') return;
      var href = link.href;
      if (typeof href !== 'string' || !/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
      var bridge = window.__INTERNALS__;
      if (!bridge || typeof bridge.invoke !== 'function') return;
      event.preventDefault();
      Promise.resolve(bridge.invoke('plugin:shell|open', { path: href })).catch(function () {});
    });
  }
  if (document.body) install();
  else document.addEventListener('DOMContentLoaded', install, { once: true });
})();
