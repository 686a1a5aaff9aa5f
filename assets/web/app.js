// Tarnwick web remote: the trackpad page. Touches go to the desktop as short
// text messages, sealed (seal.js); the desktop runs the same gesture engine as
// the phone app.
'use strict';

const CODE_KEY = 'tarnwick.code';
const SETTINGS_KEY = 'tarnwick.settings';
const $ = (id) => document.getElementById(id);

const pad = $('pad');
const statusText = $('status');
const light = $('light');
let socket = null;
let connected = false;
let retryDelay = 1000;
let retryTimer = 0;
let stopped = false; // the code was refused: wait for a new one

// The code arrives in the fragment (never sent to the server) and is kept
// for reconnecting; the address bar is cleaned so it is not shared by accident.
function takeCodeFromFragment() {
  const fragment = decodeURIComponent(location.hash.replace(/^#/, ''));
  if (fragment) {
    try { localStorage.setItem(CODE_KEY, fragment); } catch (e) { /* private mode */ }
    history.replaceState(null, '', location.pathname);
    return fragment;
  }
  return null;
}
let code = takeCodeFromFragment();
if (!code) {
  try { code = localStorage.getItem(CODE_KEY); } catch (e) { code = null; }
}

function setStatus(text, state) {
  statusText.textContent = text;
  light.className = 'light' + (state ? ' ' + state : '');
}

function send(text) {
  if (connected && socket && socket.readyState === WebSocket.OPEN && socket.link)
    socket.send(socket.link.seal(text));
}

// A message that does not open (or a second hello) means someone else is on
// the line: this socket is done, and the next one starts afresh.
function abandon(ws) {
  ws.link = null;
  ws.close();
}

function connect() {
  clearTimeout(retryTimer);
  if (!code) {
    setStatus('Scan the code shown in the Tarnwick window on your computer', 'off');
    return;
  }
  if (socket && socket.readyState <= WebSocket.OPEN)
    return;
  stopped = false;
  setStatus('Connecting…');
  const ws = new WebSocket('ws://' + location.host + '/ws');
  ws.binaryType = 'arraybuffer';
  ws.link = null;
  socket = ws;
  const pageNonce = TarnwickSeal.newNonce();
  const linkCode = code;
  ws.onopen = () => { ws.send(TarnwickSeal.helloText(pageNonce)); setStatus('Checking the code…'); };
  ws.onmessage = (ev) => {
    heard();
    if (typeof ev.data === 'string') {
      // The desktop's hello: its nonce, in the clear; then the proof of the code, sealed.
      const desktopNonce = ws.link ? null : TarnwickSeal.parseHello(ev.data);
      if (!desktopNonce) {
        abandon(ws);
        return;
      }
      ws.link = new TarnwickSeal.Link(nacl, TarnwickSeal.deriveKey(nacl, linkCode, pageNonce, desktopNonce));
      ws.send(ws.link.seal(TarnwickSeal.PROOF));
      return;
    }
    const text = ws.link ? ws.link.open(new Uint8Array(ev.data)) : null;
    if (text === null) {
      abandon(ws);
      return;
    }
    if (text === 'ok') {
      connected = true;
      retryDelay = 1000;
      setStatus('Connected', 'on');
      sendSize();
      sendSettings();
    } else if (text.startsWith('f ')) {
      showFeedback(text.slice(2));
    }
  };
  ws.onclose = (ev) => {
    if (socket !== ws)
      return;
    connected = false;
    pad.classList.remove('silent');
    socket = null;
    if (ev.code === 4001 || ev.code === 4003) {
      stopped = true;
      setStatus(ev.code === 4003 ? 'The desktop made a new code — scan it again'
                                 : 'The code was not accepted — scan the code on the desktop again', 'off');
      return;
    }
    const busy = ev.code === 4002;
    setStatus(busy ? 'The desktop is busy with other browsers — retrying…' : 'Disconnected — reconnecting…', 'off');
    retryTimer = setTimeout(connect, busy ? 5000 : retryDelay);
    retryDelay = Math.min(retryDelay * 2, 5000);
  };
}

// The desktop sends a beat ("p") every 5 s. A link that drops without a
// close (Wi-Fi gone, desktop asleep) leaves the socket open but silent: the
// pad greys after a few seconds without any message, and the socket is
// replaced once the silence clearly outlasts a late beat.
const SILENT_MS = 8000;
const GIVE_UP_MS = 20000;
let lastHeard = 0;
function heard() {
  lastHeard = Date.now();
  if (pad.classList.contains('silent')) {
    pad.classList.remove('silent');
    if (connected) setStatus('Connected', 'on');
  }
}
setInterval(() => {
  if (!connected || !socket) return;
  const quiet = Date.now() - lastHeard;
  if (quiet > GIVE_UP_MS) {
    // A close handshake would wait on the dead link too: let it go and start afresh.
    const dead = socket;
    socket = null;
    connected = false;
    dead.onclose = null;
    dead.close();
    setStatus('Disconnected — reconnecting…', 'off');
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, 1000);
  } else if (quiet > SILENT_MS && !pad.classList.contains('silent')) {
    pad.classList.add('silent');
    setStatus('No answer from the desktop…', 'off');
  }
}, 1000);

window.addEventListener('hashchange', () => {
  const fresh = takeCodeFromFragment();
  if (fresh) {
    code = fresh;
    if (socket) socket.close();
    socket = null;
    connect();
  }
});
window.addEventListener('online', () => { if (!stopped) connect(); });
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && !stopped) connect();
});

// --- trackpad ------------------------------------------------------------------

const fingers = new Map(); // pointerId -> {id, dot}
const r1 = (v) => Math.round(v * 10) / 10;

function freeId() {
  const used = new Set([...fingers.values()].map((f) => f.id));
  let id = 0;
  while (used.has(id)) id++;
  return id;
}

function sendSize() {
  const rect = pad.getBoundingClientRect();
  send('z ' + r1(Math.max(rect.width, 1)) + ' ' + r1(Math.max(rect.height, 1)));
}
new ResizeObserver(sendSize).observe(pad);

function touchText(kind, ev, finger) {
  const rect = pad.getBoundingClientRect();
  const x = ev.clientX - rect.left;
  const y = ev.clientY - rect.top;
  finger.dot.style.left = x + 'px';
  finger.dot.style.top = y + 'px';
  return kind + ' ' + finger.id + ' ' + r1(x) + ' ' + r1(y);
}

pad.addEventListener('pointerdown', (ev) => {
  ev.preventDefault();
  try { pad.setPointerCapture(ev.pointerId); } catch (e) { /* already gone */ }
  const dot = document.createElement('div');
  dot.className = 'touch';
  pad.appendChild(dot);
  const finger = { id: freeId(), dot };
  fingers.set(ev.pointerId, finger);
  send(touchText('s', ev, finger));
});
pad.addEventListener('pointermove', (ev) => {
  const finger = fingers.get(ev.pointerId);
  if (!finger) return;
  ev.preventDefault();
  send(touchText('m', ev, finger));
});
function lift(kind, ev) {
  const finger = fingers.get(ev.pointerId);
  if (!finger) return;
  fingers.delete(ev.pointerId);
  send(touchText(kind, ev, finger));
  finger.dot.remove();
}
pad.addEventListener('pointerup', (ev) => lift('e', ev));
pad.addEventListener('pointercancel', (ev) => lift('c', ev));
pad.addEventListener('lostpointercapture', (ev) => lift('c', ev));
pad.addEventListener('contextmenu', (ev) => ev.preventDefault());

let feedbackTimer = 0;
function showFeedback(text) {
  const box = $('feedback');
  box.textContent = text;
  box.classList.add('shown');
  clearTimeout(feedbackTimer);
  feedbackTimer = setTimeout(() => box.classList.remove('shown'), 900);
}

document.querySelectorAll('[data-click]').forEach((b) =>
  b.addEventListener('click', () => send('b ' + b.dataset.click)));

// --- keyboard and media ----------------------------------------------------------

const typing = $('typing');
let remembered = '';

// Mirrors the phone app's keyboard tool: the field is diffed by length.
function sendText(text) {
  const points = Array.from(text);
  for (let i = 0; i < points.length; i += 200)
    send('t ' + points.slice(i, i + 200).join(''));
}
typing.addEventListener('input', () => {
  const now = typing.value;
  if (now === remembered) return;
  if (now.length > remembered.length) {
    sendText(now.slice(remembered.length));
  } else {
    for (let i = now.length; i < remembered.length; i++)
      send('k backspace');
  }
  remembered = now;
  if (remembered.length > 500) { // keep the field small; nothing is sent
    typing.value = '';
    remembered = '';
  }
});
typing.addEventListener('keydown', (ev) => {
  if (ev.key === 'Backspace' && typing.value === '') {
    ev.preventDefault();
    send('k backspace');
  }
});

document.querySelectorAll('[data-key]').forEach((b) => b.addEventListener('click', () => {
  const key = b.dataset.key;
  if (key === 'backspace' && typing.value !== '' && b.closest('#keyboardPanel')) {
    typing.value = typing.value.slice(0, -1);
    typing.dispatchEvent(new Event('input'));
  } else {
    send('k ' + key);
    if (key === 'enter' && b.closest('#keyboardPanel')) {
      typing.value += '\n';
      remembered = typing.value;
    }
  }
  if (b.closest('#keyboardPanel')) typing.focus();
}));

function togglePanel(panel, button, other, otherButton) {
  const show = panel.hidden;
  panel.hidden = !show;
  button.classList.toggle('on', show);
  if (show) {
    other.hidden = true;
    otherButton.classList.remove('on');
  }
  return show;
}
$('keyboardButton').addEventListener('click', () => {
  if (togglePanel($('keyboardPanel'), $('keyboardButton'), $('mediaPanel'), $('mediaButton')))
    typing.focus();
  else
    typing.blur();
});
$('mediaButton').addEventListener('click', () =>
  togglePanel($('mediaPanel'), $('mediaButton'), $('keyboardPanel'), $('keyboardButton')));

// --- settings sheet ------------------------------------------------------------------

const settings = { mouseSpeed: 2.5, scrollSpeed: 1.7, invertScroll: false };
try { Object.assign(settings, JSON.parse(localStorage.getItem(SETTINGS_KEY) || '{}')); } catch (e) { /* defaults */ }

function showSettings() {
  $('mouseSpeed').value = settings.mouseSpeed;
  $('scrollSpeed').value = settings.scrollSpeed;
  $('invertScroll').checked = !!settings.invertScroll;
  $('mouseSpeedText').textContent = Number(settings.mouseSpeed).toFixed(1) + '×';
  $('scrollSpeedText').textContent = Number(settings.scrollSpeed).toFixed(1) + '×';
}
function sendSettings() {
  send('o ' + Number(settings.mouseSpeed).toFixed(2) + ' ' + Number(settings.scrollSpeed).toFixed(2) + ' '
       + (settings.invertScroll ? '1' : '0'));
}
function settingsChanged() {
  settings.mouseSpeed = Number($('mouseSpeed').value);
  settings.scrollSpeed = Number($('scrollSpeed').value);
  settings.invertScroll = $('invertScroll').checked;
  try { localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings)); } catch (e) { /* private mode */ }
  showSettings();
  sendSettings();
}
['mouseSpeed', 'scrollSpeed', 'invertScroll'].forEach((id) => $(id).addEventListener('input', settingsChanged));
$('settingsButton').addEventListener('click', () => { showSettings(); $('sheet').hidden = false; });
$('sheetClose').addEventListener('click', () => { $('sheet').hidden = true; });
$('sheet').addEventListener('click', (ev) => { if (ev.target === $('sheet')) $('sheet').hidden = true; });

showSettings();
connect();
