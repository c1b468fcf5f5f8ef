// Preloaded into test peers that listen on a bare port (every interface): such a listen is
// bound to 127.0.0.1 instead, so nothing a test starts is reachable from off this machine.
'use strict';
const net = require('net');
const listen = net.Server.prototype.listen;
const isPort = (v) => typeof v === 'number' || (typeof v === 'string' && /^\d+$/.test(v));
net.Server.prototype.listen = function (...args) {
  if (isPort(args[0])) {
    args[0] = { port: Number(args[0]), host: '127.0.0.1' };
  } else if (args[0] && typeof args[0] === 'object' && args[0].path === undefined) {
    args[0] = { ...args[0], host: '127.0.0.1' };
  }
  return listen.apply(this, args);
};
