'use strict';
// A loopback gRPC proxy in front of the test service that can lose the answer of a call: the
// request goes through and the service acts on it, then, instead of the answer, the client's
// connection is closed, as when a network drops between the service and us. The client sees the
// call fail as unreachable, although the service took it.
//
//   const proxy = await startAnswerProxy(server.grpc);
//   new TulvFileSystem({ ..., vcsUrl: `http://${proxy.address}` });
//   proxy.loseAnswers('ApplyOps', 1);   // the next ApplyOps lands, its answer is lost
//   proxy.dropConnections();            // every connection closed now
//   await proxy.close();
//
// It speaks HTTP/2 on both sides (no TLS), one upstream session per client connection, so that
// each call is seen whole with its method name; the streams pass through unchanged, trailers
// included.
const http2 = require('node:http2');

const methodOf = (headers) => String(headers[':path'] ?? '').split('/').pop();

async function startAnswerProxy(target) {
  const sessions = new Set();
  const armed = new Map(); // method -> answers still to lose
  const lost = []; // { method } per answer lost
  const open = new Map(); // method -> calls in flight (open streams, for a streaming method)
  const server = http2.createServer({ settings: { maxConcurrentStreams: 1000 } });
  server.on('sessionError', () => {});

  server.on('session', (front) => {
    const back = http2.connect(`http://${target}`);
    back.on('error', () => front.destroy());
    back.on('close', () => front.destroy());
    front.on('error', () => {});
    front.on('close', () => {
      sessions.delete(front);
      back.destroy();
    });
    sessions.add(front);
    front.back = back;
  });

  server.on('stream', (stream, headers) => {
    const back = stream.session.back;
    const method = methodOf(headers);
    const lose = (armed.get(method) ?? 0) > 0;
    if (lose) armed.set(method, armed.get(method) - 1);
    const forwarded = { ...headers };
    for (const k of Object.keys(forwarded)) if (k.startsWith(':') && k !== ':path' && k !== ':method' && k !== ':authority' && k !== ':scheme') delete forwarded[k];
    let req;
    try {
      req = back.request(forwarded);
    } catch (e) {
      stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
      return;
    }
    stream.on('error', () => {});
    req.on('error', () => {});
    open.set(method, (open.get(method) ?? 0) + 1);
    stream.on('close', () => {
      open.set(method, open.get(method) - 1);
      if (!req.closed && !req.destroyed) {
        try {
          req.close(http2.constants.NGHTTP2_CANCEL);
        } catch (e) {
          // The service's connection is gone already.
        }
      }
    });
    stream.pipe(req);
    if (lose) {
      // Let the service finish the call, then close the client's connection instead of answering.
      req.on('data', () => {});
      req.on('close', () => {
        lost.push({ method });
        stream.session?.destroy();
      });
      req.resume();
      return;
    }
    let trailers;
    req.on('response', (h) => {
      const answer = { ...h };
      delete answer[':status'];
      if (h['grpc-status'] !== undefined) {
        // A trailers-only answer: the status comes in the headers and the stream ends there.
        try {
          stream.respond({ ':status': h[':status'] ?? 200, ...answer }, { endStream: true });
        } catch (e) {
          // The client went away meanwhile.
        }
        req.resume();
        return;
      }
      try {
        stream.respond({ ':status': h[':status'] ?? 200, ...answer }, { waitForTrailers: true });
      } catch (e) {
        return;
      }
      stream.on('wantTrailers', () => {
        try {
          stream.sendTrailers(trailers ?? { 'grpc-status': '2', 'grpc-message': 'proxy: no trailers' });
        } catch (e) {
          // The client went away meanwhile.
        }
      });
      req.pipe(stream);
    });
    req.on('trailers', (t) => {
      trailers = { ...t };
    });
    req.on('close', () => {
      // An upstream stream reset without an answer resets the client's stream too.
      if (!stream.headersSent && !stream.closed && !stream.destroyed) {
        try {
          stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
        } catch (e) {
          // The client's connection is gone already.
        }
      }
    });
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    address: `127.0.0.1:${server.address().port}`,
    // The answers of the next `count` calls of `method` are lost (each loss closes the client's
    // connection once the service has answered).
    loseAnswers(method, count = 1) {
      armed.set(method, (armed.get(method) ?? 0) + count);
    },
    // Answers still to lose for `method`, and the list of those lost so far.
    armed: (method) => armed.get(method) ?? 0,
    lost,
    // Calls of `method` in flight through this proxy.
    open: (method) => open.get(method) ?? 0,
    disarm() {
      armed.clear();
    },
    dropConnections() {
      for (const s of sessions) s.destroy();
    },
    async close() {
      for (const s of sessions) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

module.exports = { startAnswerProxy };
