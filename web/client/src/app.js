/* Quorvel Server web client: Home, Log History, Devices and System over the
 * server's web API. Navigation lives after "#", so reloading a page only
 * fetches "/" and the built-in files. Texts from devices and events are
 * always put into the page as text (QV.h), never as markup. */
(function () {
  'use strict';
  var h = QV.h, clear = QV.clear, cookies = QV.cookies;

  var state = {resultLimit: null, timers: {}, page: null, serverDown: false, reloaders: []};
  var REFUSED_IN_WORDS = /[=><!@\\\/\[\]{},?]/;
  // What the server takes: query items per section, characters per request
  // line target (path and query).
  var MAX_ITEMS = 64, MAX_TARGET = 1022;
  var TOO_LONG = 'This search is too long. Use fewer or shorter words.';

  /* Timers belong to the page that started them. */
  function later(name, fn, ms) {
    clearTimeout(state.timers[name]);
    state.timers[name] = setTimeout(fn, ms);
  }
  function stopPageTimers() {
    Object.keys(state.timers).forEach(function (name) {
      if (name !== 'badge') { clearTimeout(state.timers[name]); delete state.timers[name]; }
    });
  }

  /* Banner */
  var banner = h('div', {id: 'banner', class: 'banner', role: 'alert', hidden: true});
  function showError(text) { clear(banner); banner.appendChild(document.createTextNode(text)); banner.hidden = false; }
  function hideError() { banner.hidden = true; clear(banner); }
  // A failed call: the banner, and, when the server did not answer at all,
  // a note to reload the page's tables as soon as it answers again.
  function showFailure(failure) {
    if (failure.unavailable) state.serverDown = true;
    showError(failure.unavailable ? 'Server Unavailable' : failure.error);
  }

  /* Query items. A filter is a list of terms joined by AND; a term is a
   * condition or a group of conditions joined by OR or AND. Each condition
   * travels as one item: the first as "where", a group's first as "(", the
   * others under their joiner. */
  function cond(field, op, value) { return {condition: field + ',' + op + ',' + value}; }
  function group(conditions, joiner) {
    return conditions.length === 1 ? conditions[0] : {joiner: joiner.toLowerCase(), conditions: conditions};
  }
  function filterItems(terms) {
    var items = [];
    terms.forEach(function (t, i) {
      if (t.condition) { items.push([i ? 'and' : 'where', t.condition]); return; }
      if (i) items.push(['and', '']);
      t.conditions.forEach(function (c, k) { items.push([k ? t.joiner : '(', c.condition]); });
      items.push([')', '']);
    });
    return items;
  }
  function encodeItems(items) {
    return items.map(function (i) {
      // Commas separate a condition's parts and are never inside a value.
      return encodeURIComponent(i[0]) + (i[1] !== '' ? '=' + encodeURIComponent(i[1]).replace(/%2C/g, ',') : '');
    }).join('&');
  }
  // The request's target; null (with the banner) when the server would
  // refuse it for its size.
  function buildQuery(path, filterTerms, sortItems, extra) {
    var parts = [], items = filterItems(filterTerms);
    if (items.length > MAX_ITEMS || sortItems.length > MAX_ITEMS) { showError(TOO_LONG); return null; }
    if (items.length) parts.push('qWhereStart&' + encodeItems(items) + '&qWhereEnd');
    if (sortItems.length) parts.push('qOrderByStart&' + encodeItems(sortItems) + '&qOrderByEnd');
    var target = path + '?' + parts.concat(extra).join('&');
    if (target.length > MAX_TARGET) { showError(TOO_LONG); return null; }
    return target;
  }
  // Words of a search text; null (with the banner) when one cannot be sent.
  function searchWords(text) {
    var words = text.split(' ').filter(function (w) { return w !== ''; });
    for (var i = 0; i < words.length; i++) {
      if (REFUSED_IN_WORDS.test(words[i])) {
        showError('Search words cannot contain any of = > < ! @ \\ / [ ] { } , ?');
        return null;
      }
    }
    return words;
  }
  // One term per word: the server's "text" field (every shown text column
  // but the serial), or'ed with the serial when that is shown.
  function wordTerms(words, columns) {
    return words.map(function (w) {
      return group(columns.map(function (c) { return cond(c, 'LIKE', '%' + w + '%'); }), 'OR');
    });
  }
  // A date or number field left empty (or not a number) sets no bound.
  function given(text) { return String(text || '').trim() !== ''; }
  function isNumber(text) { return given(text) && isFinite(Number(text)); }
  function daysAgo(n) { var d = new Date(); d.setDate(d.getDate() - n); return QV.isoDate(d); }

  /* Downloads go through fetch so an error reply reaches the banner. */
  function download(url, fileName) {
    fetch(url, {credentials: 'same-origin'}).then(function (reply) {
      if (!reply.ok) return reply.json().then(function (b) { showError(b.error); }, function () { showError('Download failed'); });
      return reply.blob().then(function (blob) {
        var a = h('a', {href: URL.createObjectURL(blob), download: fileName});
        document.body.appendChild(a); a.click(); a.remove();
      });
    }, function () { showError('Server Unavailable'); });
  }

  /* Paging */
  function pager(table, total, rows) {
    var pages = total >= 0 ? Math.max(1, Math.ceil(total / table.pageSize)) : null;
    var next = pages ? table.page < pages : rows === table.pageSize;
    var count = total === 1 ? '1 row' : total + ' rows';
    return h('div', {class: 'pager'},
      h('button', {type: 'button', disabled: table.page <= 1, onclick: function () { table.page--; table.load(); }}, '‹ Prev'),
      h('span', {class: 'page-info'}, 'Page ' + table.page + (pages ? ' of ' + pages + ' (' + count + ')' : '')),
      h('button', {type: 'button', disabled: !next, onclick: function () { table.page++; table.load(); }}, 'Next ›'));
  }

  // A table cell labelled with its column (shown beside the value on narrow
  // screens); a long text wraps and keeps its whole value on hover.
  // An empty value has no label: on a phone it takes no line at all.
  function cell(label, content, wraps) {
    if (content === '') return h('td', {class: 'blank'});
    var title = wraps && typeof content === 'string' && content ? content : null;
    return h('td', {'data-label': label, class: wraps ? 'text' : null, title: title}, content);
  }

  // A cell of one line: a text too long for it is cut with "…" and shown
  // whole on hover.
  function lineCell(label, text) {
    return h('td', {'data-label': label, class: 'line', title: text || null}, h('span', {}, text));
  }

  function checkbox(label, checked, onchange) {
    return h('label', {class: 'check'}, h('input', {type: 'checkbox', checked: checked, onchange: onchange}), ' ' + label);
  }
  // A check box with the field it switches on: the two never part when the
  // filters wrap onto more lines.
  function switched(box, field) { return h('span', {class: 'pair'}, box, field); }
  // A filter bar: Enter in any of its fields runs its Update (the submit
  // button among the children), as a click on Update does.
  function filterBar(update) {
    var children = Array.prototype.slice.call(arguments, 1);
    return h('form', {class: 'filters', onsubmit: function (e) { e.preventDefault(); update(); }}, children);
  }
  function boolCookie(name, fallback) { var v = cookies.get(name); return v === null ? fallback : v === 'true'; }

  /* Device-event table */
  function DeviceEventTable(options) {
    this.options = options;
    this.pageSize = options.pageSize;
    this.element = h('section', {class: 'card'});
    this.reset(false);
  }
  DeviceEventTable.prototype.reset = function (clearCookies) {
    var o = this.options;
    var c = o.filters && !clearCookies;
    this.showSerial = c ? boolCookie('deviceEventsShowSerial', false) : false;
    this.showName = c ? boolCookie('deviceEventsShowDeviceName', false) : false;
    this.showLocation = c ? boolCookie('deviceEventsShowLocation', true) : true;
    this.category = (c && cookies.get('deviceEventsCategory')) || 'Tests';
    this.resultFilterOn = c ? boolCookie('deviceEventsResultFilterEnabled', false) : false;
    this.resultFilter = (c && cookies.get('deviceEventsResultFilter')) || '0.001';
    this.deviceTime = c ? cookies.get('timeFormatSource') === 'device' : false;
    this.oldestOn = true; this.oldest = daysAgo(o.days || 30);
    this.newestOn = false; this.newest = daysAgo(0);
    this.search = '';
    this.sort = {column: 'time', descending: true};
    this.page = 1;
  };
  DeviceEventTable.prototype.remember = function () {
    if (!this.options.filters) return;
    cookies.set('deviceEventsShowSerial', this.showSerial);
    cookies.set('deviceEventsShowDeviceName', this.showName);
    cookies.set('deviceEventsShowLocation', this.showLocation);
    cookies.set('deviceEventsCategory', this.category);
    cookies.set('deviceEventsResultFilterEnabled', this.resultFilterOn);
    cookies.set('deviceEventsResultFilter', this.resultFilter);
    cookies.set('timeFormatSource', this.deviceTime ? 'device' : 'browser');
  };
  // The query of one page (or, with csv, the download).
  DeviceEventTable.prototype.query = function (csv) {
    var o = this.options, terms = [cond('type', 'NOT LIKE', '%multi%')];
    if (this.oldestOn && given(this.oldest)) terms.push(cond('date', '>=', this.oldest));
    if (this.newestOn && given(this.newest)) terms.push(cond('date', '<=', this.newest));
    if (this.category === 'Tests') {
      terms.push(group([cond('type', 'LIKE', '%test%'), cond('type', 'NOT LIKE', '%cal%'), cond('type', 'NOT LIKE', '%raw%')], 'AND'));
      if (o.overLimit) {
        if (state.resultLimit === null) return null;
        terms.push(cond('result', '>=', String(state.resultLimit)));
      } else if (this.resultFilterOn && isNumber(this.resultFilter)) {
        terms.push(cond('result', '>=', String(Number(this.resultFilter))));
      }
    } else if (this.category === 'Calibrations') {
      terms.push(group([cond('type', 'LIKE', 'Calibration'), cond('type', 'LIKE', '%Auto Cal%')], 'OR'));
    }
    var words = searchWords(this.search);
    if (words === null) return null;
    terms = terms.concat(wordTerms(words, this.showSerial ? ['text', 'serial'] : ['text']));
    var direction = this.sort.descending ? ' DESC' : ' ASC';
    var sort = this.sort.column === 'time' ? [['orderby', 'date' + direction], ['orderand', 'time' + direction]]
                                           : [['orderby', this.sort.column + direction]];
    var extra = [];
    if (o.filters && !csv) extra.push('totalCount');
    if (this.showLocation) extra.push('locationName');
    if (this.showName) extra.push('deviceName');
    if (csv) extra.push('downloadCSV');
    else extra.push('limit=' + this.pageSize, 'offset=' + (this.page - 1) * this.pageSize);
    return buildQuery('/deviceLog.cgi', terms, sort, extra);
  };
  DeviceEventTable.prototype.load = function () {
    var self = this, url = this.query(false);
    if (url === null) return; // refused before asking: the banner says why
    QV.getJson(url).then(function (reply) {
      hideError(); self.draw(reply);
    }, function (failure) {
      showFailure(failure); self.draw(null);
    });
    if (this.options.refreshMs) later('deviceEvents', function () { self.load(); }, this.options.refreshMs);
  };
  DeviceEventTable.prototype.headers = function () {
    var names = this.category === 'Tests' ? ['PIN/Name', 'Last Name']
              : this.category === 'Calibrations' ? ['Cal Factor', 'Barometer'] : ['Column 7', 'Column 8'];
    var columns = [['time', 'Time']];
    if (this.showSerial) columns.push(['serial', 'Serial']);
    if (this.showLocation) columns.push(['locationName', 'Location']);
    if (this.showName) columns.push(['deviceName', 'Name']);
    return columns.concat([['type', 'Type'], ['outcome', 'Outcome'], ['result', 'Result'],
                           ['firstName', names[0]], ['lastName', names[1]]]);
  };
  DeviceEventTable.prototype.draw = function (reply) {
    var self = this, columns = this.headers(), items = reply && reply.items ? reply.items : [];
    var head = h('tr', {}, columns.map(function (c) {
      var marker = self.sort.column === c[0] ? (self.sort.descending ? ' ▼' : ' ▲') : '';
      return h('th', {class: 'sortable', onclick: function () {
        self.sort = {column: c[0], descending: self.sort.column === c[0] ? !self.sort.descending : true};
        self.load();
      }}, c[1] + marker);
    }));
    var body = h('tbody', {}, items.map(function (row) {
      return h('tr', {}, columns.map(function (c) {
        if (c[0] === 'time') {
          return cell(c[1], h('a', {href: '/logReport.cgi?logID=' + encodeURIComponent(row.DeviceLogsID || ''),
                                    target: '_blank', rel: 'noopener'}, QV.formatDateTime(row.dateTime, self.deviceTime)));
        }
        var key = c[0] === 'deviceName' ? (row.deviceName !== undefined ? 'deviceName' : 'DeviceName') : c[0];
        if (c[0] === 'type' || c[0] === 'outcome') return lineCell(c[1], String(row[key] || ''));
        return cell(c[1], String(row[key] || ''), c[0] !== 'result' && c[0] !== 'serial');
      }));
    }));
    if (!items.length) body.appendChild(h('tr', {}, h('td', {colspan: columns.length, class: 'empty'}, 'No rows')));
    clear(this.element).appendChild(h('h2', {}, this.options.title));
    if (this.options.filters) this.element.appendChild(this.filterControls());
    this.element.appendChild(h('div', {class: 'table-wrap'}, h('table', {class: 'grid'}, h('thead', {}, head), body)));
    this.element.appendChild(pager(this, reply && typeof reply.totalCount === 'number' ? reply.totalCount : -1, items.length));
  };
  DeviceEventTable.prototype.filterControls = function () {
    var self = this;
    function update() { self.page = 1; self.remember(); self.load(); }
    var search = h('input', {type: 'search', placeholder: 'Search', value: this.search,
                             onchange: function (e) { self.search = e.target.value; }});
    return filterBar(function () { self.search = search.value; update(); },
      h('label', {}, 'Category ', h('select', {onchange: function (e) { self.category = e.target.value; }},
        ['Tests', 'Calibrations', 'Everything'].map(function (c) { return h('option', {value: c, selected: c === self.category}, c); }))),
      switched(checkbox('From', this.oldestOn, function (e) { self.oldestOn = e.target.checked; }),
               h('input', {type: 'date', value: this.oldest, onchange: function (e) { self.oldest = e.target.value; }})),
      switched(checkbox('To', this.newestOn, function (e) { self.newestOn = e.target.checked; }),
               h('input', {type: 'date', value: this.newest, onchange: function (e) { self.newest = e.target.value; }})),
      switched(checkbox('Result ≥', this.resultFilterOn, function (e) { self.resultFilterOn = e.target.checked; }),
               h('input', {type: 'number', step: '0.001', min: '0', class: 'narrow', value: this.resultFilter,
                           onchange: function (e) { self.resultFilter = e.target.value; }})),
      search,
      // The three column choices read as one group, on one line.
      h('span', {class: 'pair'},
        checkbox('Serial', this.showSerial, function (e) { self.showSerial = e.target.checked; }),
        checkbox('Location', this.showLocation, function (e) { self.showLocation = e.target.checked; }),
        checkbox('Name', this.showName, function (e) { self.showName = e.target.checked; })),
      checkbox('Device Time', this.deviceTime, function (e) { self.deviceTime = e.target.checked; self.remember(); self.load(); }),
      h('button', {type: 'submit', class: 'primary'}, 'Update'),
      h('button', {type: 'button', onclick: function () { self.reset(true); self.remember(); self.load(); }}, 'Reset'),
      h('button', {type: 'button', onclick: function () {
        self.search = search.value; var url = self.query(true); if (url) download(url, 'deviceLog.csv');
      }}, 'Download CSV'));
  };

  /* System-event table */
  var EVENT_TYPES = ['error', 'warning', 'information'];
  function SystemEventTable(options) {
    this.options = options;
    this.pageSize = options.pageSize;
    this.page = 1;
    this.element = h('section', {class: 'card'});
    this.reset(false);
  }
  SystemEventTable.prototype.reset = function (clearCookies) {
    var saved = this.options.filters && !clearCookies ? cookies.get('systemEventsEventTypes') : null;
    this.types = this.options.types || (saved !== null ? saved.split(',').filter(function (t) { return t; }) : EVENT_TYPES.slice());
    this.oldestOn = true; this.oldest = daysAgo(this.options.days || 30);
    this.newestOn = false; this.newest = daysAgo(0);
    this.search = ''; this.descending = true; this.page = 1;
  };
  SystemEventTable.prototype.query = function (csv) {
    var terms = [];
    if (this.oldestOn && given(this.oldest)) terms.push(cond('timeStamp', '>=', this.oldest + 'T00:00:00'));
    if (this.newestOn && given(this.newest)) terms.push(cond('timeStamp', '<=', this.newest + 'T23:59:59'));
    terms.push(this.types.length ? group(this.types.map(function (t) { return cond('type', 'LIKE', t); }), 'OR')
                                 : cond('type', 'LIKE', 'none'));
    var words = searchWords(this.search);
    if (words === null) return null;
    terms = terms.concat(wordTerms(words, ['text']));
    var extra = [];
    if (this.options.filters && !csv) extra.push('totalCount');
    if (csv) extra.push('downloadCSV');
    else extra.push('limit=' + this.pageSize, 'offset=' + (this.page - 1) * this.pageSize);
    return buildQuery('/systemLog.cgi', terms, [['orderby', 'timeStamp' + (this.descending ? ' DESC' : ' ASC')]], extra);
  };
  SystemEventTable.prototype.load = function () {
    var self = this, url = this.query(false);
    if (url === null) return; // refused before asking: the banner says why
    QV.getJson(url).then(function (reply) { hideError(); self.draw(reply); }, function (failure) {
      showFailure(failure); self.draw(null);
    });
    if (this.options.refreshMs) later('systemEvents', function () { self.load(); }, this.options.refreshMs);
  };
  SystemEventTable.prototype.draw = function (reply) {
    var self = this, filters = this.options.filters, items = reply && reply.items ? reply.items : [];
    var headers = ['Time', 'Event Type', 'Description'].concat(filters ? ['Device Serial'] : []);
    var body = h('tbody', {}, items.map(function (row) {
      var description = !filters && row.serial ? row.serial + ' - ' + row.event : row.event;
      return h('tr', {class: 'event-' + String(row.type || '').toLowerCase()},
        cell(headers[0], QV.formatDateTime(row.timeStamp, false)), cell(headers[1], String(row.type || '')),
        cell(headers[2], String(description || ''), true), filters ? cell(headers[3], String(row.serial || '')) : null);
    }));
    if (!items.length) body.appendChild(h('tr', {}, h('td', {colspan: headers.length, class: 'empty'}, 'No rows')));
    clear(this.element).appendChild(h('h2', {}, this.options.title));
    if (filters) this.element.appendChild(this.filterControls());
    this.element.appendChild(h('div', {class: 'table-wrap'}, h('table', {class: 'grid'},
      h('thead', {}, h('tr', {}, headers.map(function (t, i) {
        return h('th', i === 0 ? {class: 'sortable', onclick: function () { self.descending = !self.descending; self.load(); }} : {},
                 t + (i === 0 ? (self.descending ? ' ▼' : ' ▲') : ''));
      }))), body)));
    this.element.appendChild(pager(this, reply && typeof reply.totalCount === 'number' ? reply.totalCount : -1, items.length));
  };
  SystemEventTable.prototype.filterControls = function () {
    var self = this;
    var search = h('input', {type: 'search', placeholder: 'Search', value: this.search});
    return filterBar(function () {
        self.search = search.value; self.page = 1; cookies.set('systemEventsEventTypes', self.types.join(',')); self.load();
      },
      EVENT_TYPES.map(function (t) {
        return checkbox(t.charAt(0).toUpperCase() + t.substring(1), self.types.indexOf(t) >= 0, function (e) {
          self.types = self.types.filter(function (x) { return x !== t; });
          if (e.target.checked) self.types.push(t);
        });
      }),
      switched(checkbox('From', this.oldestOn, function (e) { self.oldestOn = e.target.checked; }),
               h('input', {type: 'date', value: this.oldest, onchange: function (e) { self.oldest = e.target.value; }})),
      switched(checkbox('To', this.newestOn, function (e) { self.newestOn = e.target.checked; }),
               h('input', {type: 'date', value: this.newest, onchange: function (e) { self.newest = e.target.value; }})),
      search,
      h('button', {type: 'submit', class: 'primary'}, 'Update'),
      h('button', {type: 'button', onclick: function () { self.reset(true); cookies.set('systemEventsEventTypes', self.types.join(',')); self.load(); }}, 'Reset'),
      h('button', {type: 'button', onclick: function () {
        self.search = search.value; var url = self.query(true); if (url) download(url, 'systemLog.csv');
      }}, 'Download CSV'));
  };

  /* Status badge */
  function badgeFor(status) {
    if (status.State === 'Running') {
      if (status.ConnectedDeviceCount >= status.DeviceCount) return ['All Systems Normal', 'green'];
      if (status.ConnectedDeviceCount === 0) return ['All Quorvels are offline', 'red'];
      return ['Some Quorvels are offline', 'amber'];
    }
    if (status.State === 'Error') return [status.Error, 'red'];
    return ['Server ' + status.State, 'amber'];
  }
  var badge = h('a', {id: 'status-badge', class: 'badge amber', href: '#/System'}, '…');
  function setBadge(text, colour) { clear(badge).appendChild(document.createTextNode(text)); badge.className = 'badge ' + colour; }
  function refreshBadge() {
    QV.getJson('/serverStatus.cgi?summary').then(function (status) {
      var b = badgeFor(status); setBadge(b[0], b[1]);
      if (state.serverDown) {
        // The server is back: the page's tables ask again at once.
        state.serverDown = false;
        state.reloaders.forEach(function (reload) { reload(); });
      }
    }, function (failure) {
      if (failure.unavailable) state.serverDown = true;
      setBadge(failure.unavailable ? 'Server Unavailable' : failure.error, 'red');
    }).then(function () { later('badge', refreshBadge, 2000); });
  }

  /* Pages */
  var main = h('main', {id: 'page'});

  function homePage() {
    var positives = new DeviceEventTable({title: 'Recent Positive Results', pageSize: 50, days: 13, overLimit: true, refreshMs: 60000});
    var events = new SystemEventTable({title: 'Recent System Events', pageSize: 50, days: 1, types: ['error', 'warning'], refreshMs: 60000});
    main.appendChild(positives.element); main.appendChild(events.element);
    state.reloaders.push(function () { positives.load(); }, function () { events.load(); });
    positives.load(); events.load();
  }

  function logHistoryPage() {
    var table = new DeviceEventTable({title: 'Log History', pageSize: 250, filters: true});
    state.reloaders.push(function () { table.load(); });
    main.appendChild(table.element); table.load();
  }

  function stateBadgeClass(text) {
    var t = String(text).toLowerCase();
    if (t.indexOf('offline') >= 0 || t.indexOf('error') >= 0) return 'badge red';
    if (t.indexOf('disabled') >= 0) return 'badge light';
    return 'badge green';
  }
  function shortDateTime(text) {
    if (!text) return '';
    var d = new Date(text);
    if (isNaN(d.getTime())) return text;
    return d.toLocaleDateString() + ' ' + QV.pad(d.getHours()) + ':' + QV.pad(d.getMinutes());
  }

  function devicesPage() {
    var filterText = '';
    var list = [];
    var card = h('section', {class: 'card'});
    var tbody = h('tbody');
    var filter = h('input', {type: 'search', placeholder: 'Filter devices', oninput: function (e) { filterText = e.target.value.toLowerCase(); draw(); }});
    card.appendChild(h('h2', {}, 'Devices'));
    // The list filters as it is typed; Enter filters too and sends nothing.
    card.appendChild(filterBar(function () { filterText = filter.value.toLowerCase(); draw(); }, filter));
    card.appendChild(h('div', {class: 'table-wrap'}, h('table', {class: 'grid', id: 'device-table'},
      h('thead', {}, h('tr', {}, ['Location', 'Device Name', 'Serial', 'Device State', 'Last Updated', 'Hostname'].map(function (t) { return h('th', {}, t); }))),
      tbody)));
    main.appendChild(card);
    function draw() {
      clear(tbody);
      list.filter(function (d) {
        if (!filterText) return true;
        return [d.LocationName, d.DeviceName, d.Serial, d.DeviceState, d.HostName, d.Address].some(function (v) {
          return String(v || '').toLowerCase().indexOf(filterText) >= 0;
        });
      }).forEach(function (d) {
        tbody.appendChild(h('tr', {},
          cell('Location', String(d.LocationName || ''), true), cell('Device Name', String(d.DeviceName || ''), true),
          cell('Serial', String(d.Serial || '')),
          cell('Device State', h('span', {class: stateBadgeClass(d.DeviceState)}, d.DeviceState || '')),
          cell('Last Updated', shortDateTime(d.LastUpdated)), cell('Hostname', String(d.HostName || d.Address || ''), true)));
      });
      if (!tbody.firstChild) tbody.appendChild(h('tr', {}, h('td', {colspan: 6, class: 'empty'}, 'No devices')));
    }
    function load() {
      QV.getJson('/deviceList.cgi').then(function (reply) {
        hideError();
        list = (reply || []).slice().sort(function (a, b) {
          return String(a.LocationName || '').localeCompare(String(b.LocationName || '')) ||
                 String(a.DeviceName || '').localeCompare(String(b.DeviceName || ''));
        });
        draw();
      }, function (failure) {
        showFailure(failure); list = []; draw();
      }).then(function () { if (state.page === 'Devices') later('devices', load, 2000); });
    }
    draw(); load();
  }

  function since(text) {
    var start = new Date(text);
    if (!text || isNaN(start.getTime())) return '';
    var s = Math.max(0, Math.floor((Date.now() - start.getTime()) / 1000));
    var d = Math.floor(s / 86400), hr = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
    return (d ? d + 'd ' : '') + hr + 'h ' + m + 'm';
  }

  function systemPage(tab) {
    var tabs = [['status', 'System Status'], ['events', 'System Events'], ['docs', 'Documentation']];
    main.appendChild(h('nav', {class: 'tabs'}, tabs.map(function (t) {
      return h('a', {href: '#/System' + (t[0] === 'status' ? '' : '/' + t[0]), class: t[0] === tab ? 'active' : ''}, t[1]);
    })));
    if (tab === 'events') {
      var table = new SystemEventTable({title: 'System Events', pageSize: 250, filters: true});
      state.reloaders.push(function () { table.load(); });
      main.appendChild(table.element); table.load();
      return;
    }
    if (tab === 'docs') {
      main.appendChild(h('section', {class: 'card'}, h('h2', {}, 'Documentation'), h('ul', {class: 'links'},
        h('li', {}, h('a', {href: '/docs.cgi?manual', target: '_blank', rel: 'noopener'}, 'Quorvel Server Manual')),
        h('li', {}, h('a', {href: '/docs.cgi?brochure', target: '_blank', rel: 'noopener'}, 'Quorvel Server Brochure')))));
      return;
    }
    var card = h('section', {class: 'card', id: 'system-status'});
    main.appendChild(card);
    function row(label, value) { return h('tr', {}, h('th', {}, label), h('td', {}, value)); }
    function server(enabled, ip, port) {
      if (!enabled) return 'Disabled';
      return String(ip || '').split(',').filter(function (a) { return a; }).map(function (a) { return h('div', {}, a); })
        .concat([h('div', {}, 'Port ' + port)]);
    }
    function load() {
      QV.getJson('/serverStatus.cgi').then(function (s) {
        var stateCell;
        if (s.State === 'Error') stateCell = [h('span', {class: 'badge red'}, s.Error), ' ', s.ErrorString];
        else if (s.State === 'Running') stateCell = [h('span', {class: 'badge green'}, 'Running'), ' Started ' + since(s.StartupTime) + ' ago'];
        else stateCell = h('span', {class: 'badge amber'}, s.State);
        var b = badgeFor({State: 'Running', ConnectedDeviceCount: s.ConnectedDeviceCount, DeviceCount: s.DeviceCount});
        clear(card).appendChild(h('h2', {}, h('a', {href: '/statusReport.cgi', target: '_blank', rel: 'noopener'}, 'Server Status')));
        card.appendChild(h('table', {class: 'facts'}, h('tbody', {},
          row('State', stateCell),
          row('HTTP Server', server(s.HTTPServerEnabled, s.HTTPServerIP, s.HTTPServerPort)),
          row('HTTPS Server', server(s.HTTPServerSSLEnabled, s.HTTPServerSSLIP, s.HTTPServerSSLPort)),
          row('Device Server', server(true, s.DeviceServerIP, s.DeviceServerPort)),
          row('Database Connection', s.DatabaseType),
          row('Connected Devices', h('span', {class: 'badge ' + b[1]}, s.ConnectedDeviceCount + ' / ' + s.DeviceCount)),
          row('Server Version', s.ServerVersion),
          row('Database Version', String(s.DBVersion)))));
      }, function () {
        clear(card).appendChild(h('h2', {}, 'Server Status'));
        card.appendChild(h('table', {class: 'facts'}, h('tbody', {}, row('State', h('span', {class: 'badge red'}, 'Offline')))));
      }).then(function () { if (state.page === 'System') later('system', load, 2000); });
    }
    load();
  }

  function route() {
    stopPageTimers();
    state.reloaders = [];
    hideError();
    clear(main);
    var path = (location.hash || '#/').substring(1);
    var links = document.querySelectorAll('.nav-links a');
    var page = path === '/LogHistory' ? 'LogHistory' : path === '/Devices' ? 'Devices'
             : path.indexOf('/System') === 0 ? 'System' : 'Home';
    state.page = page;
    for (var i = 0; i < links.length; i++) links[i].className = links[i].getAttribute('data-page') === page ? 'active' : '';
    if (page === 'LogHistory') logHistoryPage();
    else if (page === 'Devices') devicesPage();
    else if (page === 'System') systemPage(path === '/System/events' ? 'events' : path === '/System/docs' ? 'docs' : 'status');
    else homePage();
  }

  function navigation() {
    function link(page, href, text) { return h('a', {href: href, 'data-page': page}, text); }
    return h('header', {class: 'navbar'},
      h('a', {class: 'brand', href: '#/'}, h('img', {src: '/img/QuorvelR.360f89fc.png', alt: 'Quorvel'}),
        h('span', {class: 'brand-wide'}, 'Server'), h('span', {class: 'brand-narrow'}, 'Quorvel Server')),
      h('nav', {class: 'nav-links'}, link('Home', '#/', 'Home'), link('LogHistory', '#/LogHistory', 'Log History'),
        link('Devices', '#/Devices', 'Devices'), link('System', '#/System', 'System')),
      badge);
  }

  function start() {
    var app = document.getElementById('app');
    QV.getJson('/settings.cgi').then(function (s) {
      state.resultLimit = typeof s.ResultLimit === 'number' ? s.ResultLimit : null;
    }, function () { state.resultLimit = null; }).then(function () {
      clear(app);
      app.appendChild(navigation());
      app.appendChild(banner);
      app.appendChild(main);
      window.addEventListener('hashchange', route);
      route();
      refreshBadge();
    });
  }

  start();
})();
