// The OSK engine's web page: draws the agent's windows from the states the engine pushes and
// sends the user's actions back. Every element carries its path in the window's tree
// (data-path), its kind (data-kind), its markup ID (data-id) and its box in the engine's own
// layout (data-cell: row, column, rows, columns); each window carries its handle
// (data-window).
'use strict';

(() => {
  const token = new URL(window.location.href).searchParams.get('token') || '';
  const query = '?token=' + encodeURIComponent(token);
  const stage = document.getElementById('stage');
  const banner = document.getElementById('banner');
  const kWideNote = 'Characters beyond U+FFFF (such as emoji) cannot be entered here.';

  let driver = '';
  let gen = 0;
  let seq = 0;
  let ended = false;
  let inputWindow = 0;
  const views = new Map();  // handle -> {handle, parent, frame, holder, nodes: Map path -> node}
  const lastFocus = new Map();  // handle -> element focused last in that window

  function say(text, isEnd) {
    banner.textContent = text;
    banner.hidden = !text;
    banner.classList.toggle('ended', !!isEnd);
  }

  // ---- actions: one at a time, in order; an edit waiting to go replaces the one before it

  const outbox = [];
  let sending = false;

  function send(action) {
    if (!driver) return;
    const last = outbox[outbox.length - 1];
    if (action.op === 'type' && last && last.op === 'type' && last.window === action.window &&
        last.id === action.id) {
      outbox.pop();
    }
    if (action.node) action.node.dataset.pending = 'queued';
    outbox.push(action);
    pump();
  }

  async function pump() {
    if (sending) return;
    sending = true;
    while (outbox.length) {
      const a = outbox.shift();
      const fields = {driver, gen: String(gen), seq: String(++seq), window: String(a.window),
                      op: a.op};
      if (a.id !== undefined) fields.id = a.id;
      if (a.text !== undefined) fields.text = a.text;
      if (a.check !== undefined) fields.check = a.check;
      a.seq = seq;
      if (a.node) a.node.dataset.pending = String(seq);
      try {
        const response = await fetch('/action' + query, {
          method: 'POST',
          headers: {'Content-Type': 'application/x-osk-action'},
          body: new URLSearchParams(fields).toString(),
          cache: 'no-store',
        });
        // A refused edit will never be acknowledged: the engine's text stands again.
        if (!response.ok && a.node) delete a.node.dataset.pending;
      } catch (e) {
        break;
      }
    }
    sending = false;
  }

  // ---- building a window

  function px(n) { return n + 'px'; }

  function fontSize(text) {
    const m = /^([0-9]+(?:\.[0-9]+)?)(pt|px)?$/.exec(text);
    return m ? m[1] + (m[2] || 'px') : '';
  }

  function style(node, e) {
    const s = node.style;
    if (e.m) s.margin = e.m.map((v, i) => px(e.m[[1, 2, 3, 0][i]])).join(' ');
    if (e.pd) s.padding = e.pd.map((v, i) => px(e.pd[[1, 2, 3, 0][i]])).join(' ');
    if (e.w !== undefined) s.width = px(e.w), s.flexShrink = '0';
    if (e.ht !== undefined) s.height = px(e.ht);
    if (e.bg) s.backgroundColor = e.bg;
    if (e.fg) s.color = e.fg;
    if (e.ff) s.fontFamily = '"' + e.ff.replace(/["\\]/g, '') + '", sans-serif';
    if (e.fs && fontSize(e.fs)) s.fontSize = fontSize(e.fs);
    node.dataset.path = e.p;
    node.dataset.kind = e.k;
    if (e.id !== undefined) node.dataset.id = e.id;
    if (e.cell) node.dataset.cell = e.cell.join(',');
  }

  function make(view, e) {
    let node;
    switch (e.k) {
      case 'DockPanel':
        node = document.createElement('div');
        node.className = 'dock';
        dock(view, node, e.ch || [], 0);
        break;
      case 'FlowPanel':
      case 'Element':
      case 'BoxedElement': {
        node = document.createElement('div');
        node.className = 'flow';
        const kids = e.ch || [];
        for (const k of kids) {
          const child = make(view, k);
          if (kids.length === 1 && k.w === undefined) child.classList.add('grow');
          node.append(child);
        }
        break;
      }
      case 'Text':
        node = document.createElement('div');
        node.className = 'text';
        break;
      case 'TextBox':
        node = document.createElement(e.ml ? 'textarea' : 'input');
        if (!e.ml) node.type = 'text';
        node.className = 'textbox';
        node.spellcheck = false;
        node.autocomplete = 'off';
        node.addEventListener('input', () => edited(view, e, node));
        node.addEventListener('keydown', (ev) => {
          if (ev.key === 'Enter' && !e.ml) {
            ev.preventDefault();
            moveFocus(view, node, ev.shiftKey ? -1 : 1);
          }
        });
        break;
      case 'Button':
        node = document.createElement('button');
        node.type = 'button';
        node.className = 'button';
        node.addEventListener('click', () => {
          if (e.id !== undefined) send({op: 'press', window: view.handle, id: e.id});
        });
        break;
      case 'CheckBox':
      case 'RadioButton': {
        node = document.createElement('label');
        node.className = 'check';
        const box = document.createElement('input');
        box.type = e.k === 'CheckBox' ? 'checkbox' : 'radio';
        if (e.k === 'RadioButton') box.name = 'w' + view.handle + ':' + e.p.replace(/\.[0-9]+$/, '');
        const label = document.createElement('span');
        node.append(box, label);
        box.addEventListener('click', (ev) => {
          ev.preventDefault();  // the engine's state decides; the next state shows it
          const now = node.dataset.check;
          const next = e.k === 'RadioButton' || now !== 'Checked' ? 'Checked' : 'Unchecked';
          if (e.id !== undefined) send({op: 'check', window: view.handle, id: e.id, check: next});
        });
        break;
      }
      default:
        node = document.createElement('div');
    }
    style(node, e);
    view.nodes.set(e.p, node);
    return node;
  }

  // A DockPanel's children take its edges in order: each one is laid beside a box that holds
  // the rest, a column for Top and Bottom (and no Dock), a row for Left and Right; Fill takes
  // what is left.
  function dock(view, holder, kids, i) {
    if (i >= kids.length) return;
    const k = kids[i];
    const d = k.d || 'Top';
    const child = make(view, k);
    if (d === 'Fill') {
      holder.classList.add('col');
      child.classList.add('fill');
      holder.append(child);
      return;
    }
    const rest = document.createElement('div');
    rest.className = 'dock-rest';
    holder.classList.add(d === 'Left' || d === 'Right' ? 'row' : 'col');
    if (d === 'Bottom' || d === 'Right') holder.append(rest, child);
    else holder.append(child, rest);
    dock(view, rest, kids, i + 1);
  }

  function build(w) {
    const view = {handle: w.h, parent: w.parent, nodes: new Map()};
    view.frame = document.createElement('div');
    view.frame.className = 'window';
    view.frame.dataset.window = String(w.h);
    view.frame.append(make(view, w.root));
    view.frame.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && view.handle === inputWindow) {
        ev.preventDefault();
        send({op: 'close', window: view.handle});
      }
    });
    view.frame.addEventListener('focusin', (ev) => lastFocus.set(view.handle, ev.target));
    if (w.parent) {
      view.holder = document.createElement('div');
      view.holder.className = 'modal';
      view.holder.append(view.frame);
    } else {
      view.holder = view.frame;
    }
    stage.append(view.holder);
    return view;
  }

  function controls(view) {
    return Array.from(view.frame.querySelectorAll('input, textarea, button'));
  }

  function moveFocus(view, from, by) {
    const list = controls(view).filter((c) => !c.disabled);
    const at = list.indexOf(from);
    if (list.length) list[(at + by + list.length) % list.length].focus();
  }

  // ---- keeping the 16-bit rule: characters beyond U+FFFF stay out of a field

  function edited(view, e, node) {
    const value = node.value;
    const kept = value.replace(/[\uD800-\uDFFF]/g, '');
    if (kept !== value) {
      const caret = node.selectionStart || 0;
      const before = value.slice(0, caret).replace(/[\uD800-\uDFFF]/g, '').length;
      node.value = kept;
      node.setSelectionRange(before, before);
      note(view, node, kWideNote);
    }
    send({op: 'type', window: view.handle, id: e.id, text: kept, node});
  }

  function note(view, node, text) {
    let n = view.frame.querySelector('.note[data-for="' + CSS.escape(node.dataset.path) + '"]');
    if (!n) {
      n = document.createElement('div');
      n.className = 'note';
      n.setAttribute('role', 'alert');
      n.dataset.for = node.dataset.path;
      view.frame.append(n);
    }
    n.textContent = text;
    const frame = view.frame.getBoundingClientRect();
    const box = node.getBoundingClientRect();
    n.style.left = px(Math.round(box.right - frame.left + 6));
    n.style.top = px(Math.round(box.top - frame.top));
    clearTimeout(n.timer);
    n.timer = setTimeout(() => n.remove(), 6000);
  }

  // ---- applying a state

  function update(view, e, blocked, ack) {
    const node = view.nodes.get(e.p);
    if (!node) return;
    switch (e.k) {
      case 'Text':
        if (node.textContent !== e.t) node.textContent = e.t;
        break;
      case 'Button':
        if (node.textContent !== e.t) node.textContent = e.t;
        node.disabled = blocked;
        break;
      case 'TextBox': {
        // A field keeps what the user typed until the engine has taken it.
        const pending = node.dataset.pending;
        const waiting = pending === 'queued' || Number(pending || 0) > ack;
        if (!waiting && node.value !== e.t) {
          // The caret and the scrolling stay where they were (at the start for a new text).
          const top = node.scrollTop;
          const from = node.selectionStart, to = node.selectionEnd;
          node.value = e.t;
          node.setSelectionRange(Math.min(from, e.t.length), Math.min(to, e.t.length));
          node.scrollTop = top;
        }
        node.readOnly = blocked;
        node.tabIndex = blocked ? -1 : 0;
        break;
      }
      case 'CheckBox':
      case 'RadioButton': {
        const box = node.firstChild;
        node.lastChild.textContent = e.t;
        node.dataset.check = e.c;
        box.checked = e.c === 'Checked';
        box.indeterminate = e.c === 'Indeterminate';
        box.disabled = blocked;
        break;
      }
      default:
        break;
    }
    for (const k of e.ch || []) update(view, k, blocked, ack);
  }

  function apply(state) {
    if (state.gen !== gen) {
      gen = state.gen;
      for (const v of views.values()) v.holder.remove();
      views.clear();
    }
    ended = state.ended;
    const seen = new Set();
    for (const w of state.windows) {
      seen.add(w.h);
      let view = views.get(w.h);
      if (!view) views.set(w.h, view = build(w));
      update(view, w.root, w.h !== state.input, state.ack);
    }
    for (const [h, v] of views) {
      if (!seen.has(h)) {
        v.holder.remove();
        views.delete(h);
        lastFocus.delete(h);
      }
    }
    if (state.input !== inputWindow) {
      inputWindow = state.input;
      const view = views.get(inputWindow);
      if (view && !view.frame.contains(document.activeElement)) {
        const before = lastFocus.get(inputWindow);
        const first = controls(view).find((c) => !c.disabled);
        if (before && view.frame.contains(before)) before.focus();
        else if (first) first.focus();
      }
    }
    if (ended) say('The agent has ended; its windows are closed.', true);
    else if (!state.windows.length) say('The agent has no window open.');
    else say('');
  }

  // ---- the push channel

  async function listen(response) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      const {value, done} = await reader.read();
      if (done) return;
      buffer += decoder.decode(value, {stream: true});
      let at;
      while ((at = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, at);
        buffer = buffer.slice(at + 2);
        let event = 'message';
        let data = '';
        for (const line of block.split('\n')) {
          if (line.startsWith('event: ')) event = line.slice(7);
          else if (line.startsWith('data: ')) data += line.slice(6);
        }
        if (event === 'hello') driver = JSON.parse(data).driver;
        else if (event === 'state') apply(JSON.parse(data));
      }
    }
  }

  async function connect() {
    for (;;) {
      let response;
      try {
        response = await fetch('/events' + query, {method: 'POST', cache: 'no-store'});
      } catch (e) {
        say(ended ? 'The agent has ended; its windows are closed.' : 'The engine does not answer.',
            true);
        return;
      }
      if (response.status === 409) {
        say('The windows are in use in another page; this page takes them when that one closes.');
        await new Promise((r) => setTimeout(r, 1000));
        continue;
      }
      if (!response.ok) {
        say('The engine refused this page (' + response.status + ').', true);
        return;
      }
      try {
        await listen(response);
      } catch (e) {
        // the stream broke: the engine has gone
      }
      driver = '';
      say(ended ? 'The agent has ended; its windows are closed.'
                : 'The engine has gone: the agent has ended.', true);
      ended = true;
      for (const v of views.values()) v.holder.remove();
      views.clear();
      return;
    }
  }

  window.addEventListener('pagehide', () => {
    if (driver) navigator.sendBeacon('/release' + query, 'driver=' + encodeURIComponent(driver));
  });

  connect();
})();
