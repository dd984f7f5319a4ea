/* Small helpers the application builds on: elements, requests, cookies and
 * time formatting. Every text goes into the page as text, never as markup. */
(function (global) {
  'use strict';

  // h('div', {class: 'x', onclick: f}, child, 'text', ...) -> element
  function h(tag, attributes) {
    var element = document.createElement(tag);
    var attrs = attributes || {};
    Object.keys(attrs).forEach(function (name) {
      var value = attrs[name];
      if (value === undefined || value === null || value === false) return;
      if (name.indexOf('on') === 0 && typeof value === 'function') {
        element.addEventListener(name.substring(2), value);
      } else if (name === 'value') {
        element.value = value;
      } else if (name === 'checked') {
        element.checked = !!value;
      } else {
        element.setAttribute(name, value === true ? '' : String(value));
      }
    });
    for (var i = 2; i < arguments.length; i++) append(element, arguments[i]);
    return element;
  }

  function append(element, child) {
    if (child === undefined || child === null || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { append(element, c); }); return; }
    element.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }

  function clear(element) {
    while (element.firstChild) element.removeChild(element.firstChild);
    return element;
  }

  // GET a JSON reply: resolves with the object; rejects with {error} for an
  // error reply and {unavailable: true} when the server did not answer.
  function getJson(url) {
    return fetch(url, {cache: 'no-store', credentials: 'same-origin'}).then(function (reply) {
      return reply.text().then(function (text) {
        var body = null;
        try { body = text ? JSON.parse(text) : null; } catch (e) { body = null; }
        if (!reply.ok) {
          throw {error: body && typeof body.error === 'string' ? body.error : 'Request failed (' + reply.status + ')'};
        }
        return body;
      });
    }, function () {
      throw {unavailable: true};
    });
  }

  var cookies = {
    get: function (name) {
      var parts = document.cookie ? document.cookie.split('; ') : [];
      for (var i = 0; i < parts.length; i++) {
        var eq = parts[i].indexOf('=');
        if (parts[i].substring(0, eq) === name) return decodeURIComponent(parts[i].substring(eq + 1));
      }
      return null;
    },
    set: function (name, value) {
      var expires = new Date(Date.now() + 7 * 24 * 3600 * 1000).toUTCString();
      document.cookie = name + '=' + encodeURIComponent(String(value)) + '; expires=' + expires + '; path=/; SameSite=Strict';
    }
  };

  var MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  function ordinal(day) {
    if (day % 100 >= 11 && day % 100 <= 13) return day + 'th';
    return day + (['th', 'st', 'nd', 'rd'][day % 10] || 'th');
  }

  function pad(n) { return (n < 10 ? '0' : '') + n; }

  // "Mar 2nd 2024, 3:04:05 am" from the parts of a date.
  function formatParts(year, month, day, hours, minutes, seconds) {
    var h12 = hours % 12 === 0 ? 12 : hours % 12;
    return MONTHS[month] + ' ' + ordinal(day) + ' ' + year + ', ' + h12 + ':' + pad(minutes) + ':' + pad(seconds) +
        (hours < 12 ? ' am' : ' pm');
  }

  // An ISO date-time with offset, in the browser's zone or (deviceTime) in
  // the offset it was written with.
  function formatDateTime(text, deviceTime) {
    if (!text) return '';
    var m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})/.exec(text);
    if (deviceTime && m) {
      return formatParts(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
    }
    var d = new Date(text);
    if (isNaN(d.getTime())) return text;
    return formatParts(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds());
  }

  function isoDate(date) {
    return date.getFullYear() + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate());
  }

  global.QV = {h: h, append: append, clear: clear, getJson: getJson, cookies: cookies,
               formatDateTime: formatDateTime, isoDate: isoDate, pad: pad};
})(window);
//# sourceMappingURL=chunk_vendors.js.map
