// Every action posts to our own server and then shows the page afresh, which
// carries the state the action left behind. A request that fails on the
// network leaves the page as it is.
function post(path, body) {
  const init = { method: 'POST' };
  if (body !== undefined) {
    init.headers = { 'content-type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  return fetch(path, init).then(function () { location.reload(); }, function () {});
}

function startServer() {
  post('/api/start-server', { token: document.getElementById('token').value });
}

function stopServer() {
  post('/api/stop-server');
}

// Unary plus: an empty field is 0, anything not a number is NaN, which
// JSON.stringify writes as null; the server then uses its default port.
// Each line of the box is one device; an owner's invite (one with a token)
// takes the remote port typed beside it.
function startClient() {
  const port = +document.getElementById('remotePort').value;
  const invites = document.getElementById('invites').value.split('\n')
    .map(function (line) { return line.trim(); })
    .filter(function (line) { return line !== ''; });
  if (invites.length > 0) {
    post('/api/start-client', { invites: invites, port: port, ownAdb: document.getElementById('ownAdb').checked });
    return;
  }
  post('/api/start-client', {
    token: document.getElementById('token').value,
    port: port,
    ownAdb: document.getElementById('ownAdb').checked,
  });
}

// The invite is shown once, here, and never goes into the page itself: the
// field keeps the timed reload away until the user has copied it.
function share(serial) {
  const lifetime = document.querySelector('select[data-lifetime="' + CSS.escape(serial) + '"]');
  fetch('/api/grant', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ serial: serial, seconds: +(lifetime ? lifetime.value : 86400) }),
  }).then(function (answer) { return answer.json(); }).then(function (answer) {
    const box = document.getElementById('grantBox');
    const field = document.getElementById('grantInvite');
    box.hidden = false;
    field.value = answer.invite ? answer.invite : '错误：' + answer.error;
    field.select();
  }, function () {});
}

function revokeGrant(id) {
  post('/api/revoke-grant', { id: id });
}

// One remote device ends; the others go on.
function leaveDevice(number) {
  post('/api/leave-device', { device: number });
}

document.addEventListener('click', function (event) {
  const target = event.target;
  if (target.dataset && target.dataset.share) share(target.dataset.share);
  if (target.dataset && target.dataset.revoke) revokeGrant(target.dataset.revoke);
  if (target.dataset && target.dataset.leave) leaveDevice(+target.dataset.leave);
});

// Kept like the theme: the page is served afresh after every action.
function saveOwnAdb() {
  localStorage.setItem('zorvane-own-adb', document.getElementById('ownAdb').checked ? 'on' : 'off');
}

function stopClient() {
  post('/api/stop-client');
}

// An empty pin clears it: the relay is then trusted by the system's roots.
function setRelay() {
  post('/api/set-relay', {
    address: document.getElementById('relayAddress').value,
    pin: document.getElementById('relayPin').value,
  });
}

// The server reads the invite (the relay uses the same reader) and answers
// with the page, every field filled from it, the token included.
function useInvite(text) {
  if (text.trim() === '') return;
  post('/api/set-relay', { invite: text });
}

// A pasted invite is used at once; it never stays in the field.
function pasteInvite(event) {
  const text = event.clipboardData ? event.clipboardData.getData('text') : '';
  if (text.trim() === '') return;
  event.preventDefault();
  useInvite(text);
}

// The timed reload would throw away what the user is typing or has typed but
// not sent, so it waits while a field has focus or differs from what was
// served.
function editing() {
  const active = document.activeElement;
  if (active && (active.tagName === 'INPUT' || active.tagName === 'TEXTAREA') && active.type !== 'checkbox') return true;
  if (active && active.tagName === 'SELECT') return true;
  const fields = document.querySelectorAll('input, textarea');
  for (let i = 0; i < fields.length; i++) {
    if (fields[i].type === 'checkbox') continue;  // kept in local storage at once
    if (fields[i].value !== fields[i].defaultValue) return true;
  }
  return false;
}

setInterval(function () {
  if (!editing()) location.reload();
}, 6000);

function toggleTheme() {
  const next = document.body.dataset.theme === 'dark' ? 'light' : 'dark';
  document.body.dataset.theme = next;
  localStorage.setItem('zorvane-theme', next);
}

(function () {
  const stored = localStorage.getItem('zorvane-theme');
  document.body.dataset.theme = stored
    ? stored
    : (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');

  const button = document.createElement('button');
  button.className = 'ghost';
  button.textContent = '🌗';
  button.style.marginLeft = '10px';
  button.onclick = toggleTheme;
  const row = document.querySelector('.row');
  if (row) row.appendChild(button);

  const ownAdb = document.getElementById('ownAdb');
  if (ownAdb) {
    ownAdb.checked = localStorage.getItem('zorvane-own-adb') !== 'off';
    ownAdb.defaultChecked = ownAdb.checked;
  }

  const result = document.getElementById('result');
  if (result && result.textContent.indexOf('错误') === 0) result.classList.add('error');
})();
