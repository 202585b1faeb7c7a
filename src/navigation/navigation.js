// Script de navigation de Lumivane Desktop.
//
// Injecté dans chaque page de la vue de contenu, avant le code de la page.
// Il envoie au navigateur du système les liens, formulaires et ouvertures de
// fenêtre vers d'autres sites, annonce le retour de l'utilisateur, et relie
// raccourcis clavier et boutons latéraux de la souris à l'historique. Ce
// qu'il laisse passer rencontre encore la politique native, qui a le dernier
// mot. Les constantes entre arobases sont remplies à la compilation ; le nom
// de plate-forme est remplacé à l'injection.
(function () {
  'use strict';

  var PLATFORM = '__LUMIVANE_PLATFORM__';
  var SHELL_SCHEME = '@LUMIVANE_SHELL_SCHEME@';

  // La page d'accueil embarquée n'a ni historique ni liens : rien à installer.
  // Seul son schéma la désigne : un hôte http « *.localhost » est la boucle
  // locale, où n'importe quel programme peut écouter.
  if (window.location.protocol === SHELL_SCHEME + ':') return;

  // Les scripts d'initialisation repassent à chaque navigation, et certaines
  // pages rechargent leurs cadres : sans cette garde les écouteurs
  // s'empileraient.
  if (window.__lumivaneNav) return;
  window.__lumivaneNav = true;

  var IS_MAC = PLATFORM === 'macos';
  var IS_TOP_FRAME = (function () {
    try {
      return window.top === window.self;
    } catch (e) {
      // Accès refusé à un parent d'une autre origine : on est dans un cadre.
      return false;
    }
  })();
  var IN_APP = ['@LUMIVANE_MAKER_DOMAIN@'];
  // Domaine d'authentification par défaut de la plate-forme d'identité (avec son point).
  var IDP_AUTH_SUFFIX = '@LUMIVANE_IDP_HOSTING_SUFFIX@';
  // Hôte des pages de connexion du fournisseur d'identité.
  var IDP_ACCOUNT_HOST = '@LUMIVANE_IDP_ACCOUNT_HOST@';
  var EXTERNAL_RETURN_EVENT = 'lumivane-native:external-returned';

  var wentOut = false;
  var nativeOpen = window.open;

  function back() {
    window.history.back();
  }

  function forward() {
    window.history.forward();
  }

  function endsWith(text, suffix) {
    return text.length >= suffix.length && text.slice(text.length - suffix.length) === suffix;
  }

  // Un seul point final retiré (le côté natif les retire tous).
  function hostMatches(host, list) {
    var h = (host || '').toLowerCase();
    if (endsWith(h, '.')) h = h.slice(0, -1);
    for (var i = 0; i < list.length; i++) {
      if (h === list[i] || endsWith(h, '.' + list[i])) return true;
    }
    return false;
  }

  function isOwnDomain(host) {
    for (var i = 0; i < IN_APP.length; i++) {
      if (host === IN_APP[i] || endsWith(host, '.' + IN_APP[i])) return true;
    }
    return false;
  }

  // Copie côté page de la reconnaissance native des pages de connexion : à
  // tenir en phase avec elle. Seul le côté natif sait lancer la connexion.
  function isFederatedSignIn(url) {
    var host = (url.hostname || '').toLowerCase();
    var path = url.pathname || '';
    if (path.indexOf('/__/auth/handler') === 0 && (endsWith(host, IDP_AUTH_SUFFIX) || isOwnDomain(host))) {
      return true;
    }
    if ((host === 'localhost' || host === '127.0.0.1' || host === '[::1]') &&
        path.indexOf('/emulator/auth/handler') === 0) {
      return true;
    }
    return host === IDP_ACCOUNT_HOST;
  }

  function resolve(text) {
    try {
      return new URL(text, window.location.href);
    } catch (e) {
      return null;
    }
  }

  // Faut-il envoyer cette adresse au navigateur du système ?
  function isExternal(text) {
    var url = resolve(text);
    if (!url) return false;
    // Courriel, téléphone et SMS restent au gestionnaire natif.
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
    if (isFederatedSignIn(url)) return false;
    if (hostMatches(url.hostname, IN_APP)) return false;
    // Une page servie par un hôte de développement local ne se jette pas dehors.
    if (url.hostname === window.location.hostname) return false;
    return true;
  }

  // La réponse du pont n'est jamais attendue : un refus ultérieur est ignoré,
  // et le clic reste empêché.
  function openExternally(text) {
    var bridge = window.__INTERNALS__;
    if (!bridge || typeof bridge.invoke !== 'function') return false;
    try {
      var pending = bridge.invoke('plugin:opener|open_url', { url: text });
      if (pending && typeof pending.then === 'function') pending.then(null, function () {});
    } catch (e) {
      return false;
    }
    wentOut = true;
    return true;
  }

  // Tient lieu de fenêtre : sans elle, l'application croirait la fenêtre
  // bloquée et rouvrirait l'adresse elle-même.
  function makeWindowStub(text) {
    var stub = {
      opener: null,
      closed: false,
      focus: function () {},
      blur: function () {},
      postMessage: function () {},
      close: function () {
        stub.closed = true;
      }
    };
    Object.defineProperty(stub, 'location', {
      enumerable: true,
      get: function () {
        return { href: text };
      }
    });
    return stub;
  }

  function isTextField(element) {
    if (!element) return false;
    var tag = (element.tagName || '').toLowerCase();
    return tag === 'input' || tag === 'textarea' || element.isContentEditable === true;
  }

  if (IS_TOP_FRAME) {
    // Retour après un envoi vers l'extérieur : la page rafraîchit ses données.
    window.addEventListener('focus', function (event) {
      if (event.target !== window || !wentOut) return;
      wentOut = false;
      window.dispatchEvent(new CustomEvent(EXTERNAL_RETURN_EVENT));
    }, true);

    document.addEventListener('click', function (event) {
      if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey) return;
      var start = event.target;
      var link = start && start.closest ? start.closest('a[href], area[href]') : null;
      if (!link) return;
      var raw = link.getAttribute('href');
      if (!raw || !isExternal(raw)) return;
      var absolute = typeof link.href === 'string' ? link.href : resolve(raw).href;
      if (openExternally(absolute)) event.preventDefault();
    }, true);

    document.addEventListener('submit', function (event) {
      if (event.defaultPrevented) return;
      var form = event.target;
      if (!form || (form.tagName || '').toLowerCase() !== 'form') return;
      // L'adresse où l'envoi partira vraiment : le « formaction » du bouton
      // qui l'a déclenché l'emporte sur celui du formulaire. Les attributs, et
      // non les propriétés qu'un champ nommé « action » masquerait.
      var submitter = event.submitter;
      var action = submitter && submitter.hasAttribute && submitter.hasAttribute('formaction')
        ? submitter.getAttribute('formaction')
        : form.getAttribute('action');
      if (!action || !isExternal(action)) return;
      // Seule l'adresse part : ni les champs ni la méthode ne suivent.
      if (openExternally(resolve(action).href)) event.preventDefault();
    }, true);
  }

  // Dans chaque cadre : les ouvertures de fenêtre vers un autre site partent dehors.
  window.open = function (url, target, features) {
    var text = url === undefined || url === null ? '' : String(url);
    if (text !== '' && isExternal(text) && openExternally(resolve(text).href)) return makeWindowStub(text);
    var result = nativeOpen.apply(window, arguments);
    if (result) return result;
    if (text === '') return result;
    return makeWindowStub(text);
  };

  // Précédent et suivant : Alt (Cmd sur macOS) avec les flèches ou les crochets.
  window.addEventListener('keydown', function (event) {
    if (event.defaultPrevented) return;
    var modifier = IS_MAC ? event.metaKey : event.altKey;
    if (!modifier || event.ctrlKey || event.shiftKey) return;
    var step = 0;
    if (event.key === 'ArrowLeft' || event.key === '[') step = -1;
    else if (event.key === 'ArrowRight' || event.key === ']') step = 1;
    if (step === 0) return;
    // Jamais pris à un champ de saisie.
    if (isTextField(document.activeElement)) return;
    event.preventDefault();
    if (step < 0) back();
    else forward();
  }, true);

  // Recharger : F5 avec ou sans modificateur, Ctrl+R sans Alt. Sur macOS le
  // menu natif porte ce raccourci.
  if (!IS_MAC) {
    window.addEventListener('keydown', function (event) {
      if (event.defaultPrevented) return;
      var ctrlR = event.ctrlKey && !event.altKey && (event.key === 'r' || event.key === 'R');
      if (!ctrlR && event.key !== 'F5') return;
      event.preventDefault();
      window.location.reload();
    }, true);
  }

  // Boutons latéraux : l'appui est retenu pour que la page ne réagisse pas
  // d'abord, le relâchement navigue.
  window.addEventListener('mousedown', function (event) {
    if (event.button === 3 || event.button === 4) event.preventDefault();
  }, true);
  window.addEventListener('mouseup', function (event) {
    if (event.button !== 3 && event.button !== 4) return;
    event.preventDefault();
    if (event.button === 3) back();
    else forward();
  }, true);
})();
