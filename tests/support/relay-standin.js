// A stand-in for the relay service, written with the npm "ws" package (tests/tools, installed by
// scripts/deps.sh) so that our WebSocket code meets a server it did not write.
//
//   node tests/support/relay-standin.js [--port P] [--tls CERT KEY] [--mac-timeout MS]
//
// The first line on standard output is the port it listens on (127.0.0.1; --port asks for a fixed one, so a
// test can restart it on the same address). --tls serves wss with that PEM certificate and key. It runs
// until its standard input closes.
//
// Rooms: a socket opens /v1/<room>/<role> with role wait, phone or mac; any other path is refused with HTTP
// 404. A "wait" socket parks in its room (a newer one replaces the older, which is closed with 1000). A
// "phone" is closed with 4004 "mac offline" when nothing is parked in its room, with 4001 "busy" while
// another phone is in the room; otherwise the relay sends the text "go" on the parked socket and holds the
// phone's messages until a "mac" socket opens in the room, then carries every message between the two
// unchanged (binary or text) and in order; a close on one side closes the other with 1000. A phone whose
// mac does not come within --mac-timeout milliseconds (default 10000) is closed with 4008 "mac didn't
// answer". Pings are answered by the library.
//
// Commands, one per line on standard input:
//   refuse <code>                       the next phone is closed with this code (4001, 4004, 4008, 4029)
//   close <room|*> <role|*> <code>      closes the matching open sockets with the code
//   send <room> <role> text <words>     sends a text message to the matching sockets
//   send <room> <role> hex <digits>     sends a binary message
//   drop                                ends every connection without a close frame
// Events, one per line on standard output after the port: "open <room> <role>" when a socket opened,
// "closed <room> <role> <code>" when it ended, "done <command>" after each command.
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');
const readline = require('readline');
const { WebSocketServer } = require(path.join(__dirname, '..', 'tools', 'node_modules', 'ws'));

const args = process.argv.slice(2);
let port = 0;
let tls = null;
let macTimeout = 10000;
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else if (args[i] === '--mac-timeout') macTimeout = Number(args[++i]);
  else { console.error(`unknown argument ${args[i]}`); process.exit(2); }
}

const reasons = { 4001: 'busy', 4004: 'mac offline', 4008: "mac didn't answer", 4029: 'too many tries' };
const roles = new Set(['wait', 'phone', 'mac']);
const rooms = new Map();  // room -> { wait, phone, mac, held, timer }
const sockets = new Set();
let refusals = [];

const say = (line) => process.stdout.write(line + '\n');
const room = (name) => {
  if (!rooms.has(name)) rooms.set(name, { held: [] });
  return rooms.get(name);
};
const closeWith = (socket, code) => socket.close(code, reasons[code] || '');

const server = tls ? new WebSocketServer({ server: https.createServer(tls), maxPayload: 64 << 20, verifyClient })
                   : new WebSocketServer({ host: '127.0.0.1', port, maxPayload: 64 << 20, verifyClient });

function parse(url) {
  const parts = url.split('?')[0].split('/');
  if (parts.length !== 4 || parts[0] !== '' || parts[1] !== 'v1' || !parts[2] || !roles.has(parts[3])) return null;
  return { name: parts[2], role: parts[3] };
}

function verifyClient(info) { return parse(info.req.url) !== null; }

server.on('connection', (socket, request) => {
  const { name, role } = parse(request.url);
  const r = room(name);
  sockets.add(socket);
  socket.roomName = name;
  socket.role = role;
  say(`open ${name} ${role}`);
  socket.on('close', (code) => {
    sockets.delete(socket);
    say(`closed ${name} ${role} ${code}`);
    if (r[role] === socket) r[role] = null;
    if (role === 'phone') { clearTimeout(r.timer); r.held = []; }
    const partner = role === 'phone' ? r.mac : role === 'mac' ? r.phone : null;
    if (partner && partner.partner === socket) partner.close(1000);
  });
  socket.on('message', (data, isBinary) => {
    if (socket.partner) socket.partner.send(data, { binary: isBinary });
    else if (role === 'phone') r.held.push([data, isBinary]);
  });

  if (role === 'wait') {
    const old = r.wait;
    r.wait = socket;
    if (old) old.close(1000);
  } else if (role === 'phone') {
    const refusal = refusals.shift();
    if (refusal) return closeWith(socket, refusal);
    if (r.phone) return closeWith(socket, 4001);
    if (!r.wait) return closeWith(socket, 4004);
    r.phone = socket;
    r.timer = setTimeout(() => { if (r.phone === socket && !socket.partner) closeWith(socket, 4008); }, macTimeout);
    r.wait.send('go');
  } else {
    if (!r.phone || r.phone.partner) return socket.close(1000);
    clearTimeout(r.timer);
    r.mac = socket;
    socket.partner = r.phone;
    r.phone.partner = socket;
    for (const [data, isBinary] of r.held) socket.send(data, { binary: isBinary });
    r.held = [];
  }
});

function matching(name, role) {
  return [...sockets].filter((s) => (name === '*' || s.roomName === name) && (role === '*' || s.role === role));
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const words = line.trim().split(/\s+/);
  if (words[0] === 'refuse') refusals.push(Number(words[1]));
  else if (words[0] === 'close') for (const s of matching(words[1], words[2])) closeWith(s, Number(words[3]));
  else if (words[0] === 'send') {
    const payload = words[3] === 'hex' ? Buffer.from(words[4] || '', 'hex') : words.slice(4).join(' ');
    for (const s of matching(words[1], words[2])) s.send(payload, { binary: words[3] === 'hex' });
  } else if (words[0] === 'drop') for (const s of matching('*', '*')) s.terminate();
  say(`done ${words[0]}`);
}).on('close', () => process.exit(0));

const listening = () => say(String((tls ? server.options.server : server).address().port));
if (tls) server.options.server.listen(port, '127.0.0.1', listening);
else server.on('listening', listening);
