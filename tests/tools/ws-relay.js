// A WebSocket relay for the link tests, written with the "ws" package rather than Qt.
// The two sockets that open the same path are joined; each message goes to the other side as it came
// (binary or text), and a close on one side closes the other with the same code and reason. Messages from
// a socket still waiting for its partner are held and delivered on joining.
// Prints the port it listens on, then runs until its standard input closes.
'use strict';
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 * 1024 * 1024 });
const waiting = new Map();

server.on('connection', (socket, request) => {
  const room = request.url;
  const other = waiting.get(room);
  if (!other) {
    waiting.set(room, socket);
    socket.held = [];
    socket.on('message', (data, isBinary) => { if (socket.held) socket.held.push([data, isBinary]); });
    socket.on('close', () => { if (waiting.get(room) === socket) waiting.delete(room); });
    return;
  }
  waiting.delete(room);
  for (const [data, isBinary] of other.held) socket.send(data, { binary: isBinary });
  other.held = null;
  for (const [from, to] of [[socket, other], [other, socket]]) {
    from.on('message', (data, isBinary) => to.send(data, { binary: isBinary }));
    from.on('close', (code, reason) => {
      const forwardable = code >= 3000 && code <= 4999 || code === 1000;
      to.close(forwardable ? code : 1000, forwardable ? reason : undefined);
    });
  }
});

server.on('listening', () => console.log(server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
