'use strict';
// A strict relay for development and tests: the authentication endpoints of
// the relay with every transcript rebuilt and every signature checked, the
// request proof on every other endpoint, and a loopback control port that
// scripts replies, sets lifetimes and the clock, and logs each request with
// its verification. State lives in one JSON file and survives restarts.
//
// Usage: node oskel-relay.js --state DIR --cert PEM --key PEM
//          [--listen 127.0.0.1] [--port 443] [--control-port 8444]
//          [--host relay.oskel.test]

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const signal = require('@signalapp/libsignal-client');

const AUDIENCE = 'marsk-relay';
const SCOPES = ['call:signal', 'contact-invite:resolve', 'contact-invite:write', 'device:register',
  'directory:read', 'feedback:write', 'group:read', 'group:write', 'mailbox:ack', 'mailbox:read',
  'message:send', 'push:write', 'turn:read'];
const CHALLENGE_MS = 60000;
const PROOF_WINDOW_MS = 300000;
const MAX_BODY = 1024 * 1024;
const MAX_PROOF_IDS = 4096;

function parseArgs(argv) {
  const out = { listen: '127.0.0.1', port: 443, controlPort: 8444, host: 'relay.oskel.test' };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '').replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    out[key] = argv[i + 1];
  }
  out.port = Number(out.port);
  out.controlPort = Number(out.controlPort);
  for (const required of ['state', 'cert', 'key']) {
    if (!out[required]) throw new Error(`missing --${required}`);
  }
  return out;
}

const options = parseArgs(process.argv.slice(2));
const origin = `https://${options.host}`;

// ---- state ----------------------------------------------------------------

const stateFile = path.join(options.state, 'relay-state.json');
function freshState() {
  return {
    clockOffsetMs: 0,
    lifetimes: { accessMs: 600000, refreshMs: 2592000000 },
    devices: {},      // "user\ndevice" -> enrolment
    challenges: {},   // id -> pending challenge
    credentials: {},  // credentialId -> {accessHash, refreshHash, ..., revoked}
    proofIds: [],     // proof ids seen, newest last
    scripts: [],      // scripted replies
  };
}
let state = freshState();
if (fs.existsSync(stateFile)) state = Object.assign(freshState(), JSON.parse(fs.readFileSync(stateFile, 'utf8')));
function save() {
  const temp = `${stateFile}.${process.pid}.writing`;
  fs.writeFileSync(temp, JSON.stringify(state));
  fs.renameSync(temp, stateFile);
}
const requestLog = [];

function now() { return Date.now() + state.clockOffsetMs; }
function digest(bytes) { return crypto.createHash('sha256').update(bytes).digest('base64url'); }
function tokenHash(text) { return digest(Buffer.from(text, 'utf8')); }
function randomText(bytes) { return crypto.randomBytes(bytes).toString('base64url'); }
function deviceKey(userId, deviceId) { return `${userId}\n${deviceId}`; }

class Refusal extends Error {
  constructor(status, reason) { super(reason); this.status = status; this.reason = reason; }
}
const refuse = (status, reason) => { throw new Refusal(status, reason); };

// ---- request bodies ---------------------------------------------------------

// The body must be a JSON object with exactly these members, in this order,
// of these types ('s' text, 'i' integer).
function readBody(req, raw, members) {
  const type = String(req.headers['content-type'] || '');
  if (type.toLowerCase().replace(/\s+/g, '') !== 'application/json;charset=utf-8') refuse(400, 'content_type');
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(raw);
  } catch (e) {
    refuse(400, 'utf8');
  }
  let body;
  try {
    body = JSON.parse(text);
  } catch (e) {
    refuse(400, 'json');
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body)) refuse(400, 'not_object');
  const keys = Object.keys(body);
  const names = members.map((m) => m[0]);
  if (keys.length !== names.length || keys.some((k, i) => k !== names[i])) refuse(400, 'members');
  for (const [name, kind] of members) {
    const value = body[name];
    if (kind === 's' && typeof value !== 'string') refuse(400, `type_${name}`);
    if (kind === 'i' && !Number.isSafeInteger(value)) refuse(400, `type_${name}`);
  }
  return body;
}

// ---- transcripts ------------------------------------------------------------

function line(value, max) {
  const trimmed = String(value).trim();
  if (!trimmed || trimmed.length > max || /[\r\n]/.test(trimmed)) refuse(400, 'field');
  return trimmed;
}
function deviceLine(value) {
  if (!Number.isSafeInteger(value) || value < 1 || value > 2147483647) refuse(400, 'device_id');
  return String(value);
}
function join(lines) { return Buffer.from(lines.join('\n'), 'utf8'); }

function encodeComponent(text) {
  let out = '';
  for (const byte of Buffer.from(text, 'utf8')) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9\-._~]/.test(c)) out += c;
    else if (byte === 0x20) out += '+';
    else out += `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}
function decodeComponent(text) {
  try {
    return decodeURIComponent(text.replace(/\+/g, ' '));
  } catch (e) {
    return refuse(400, 'query');
  }
}
// The target from the raw request target as it arrived.
function normalizedTarget(rawTarget) {
  const mark = rawTarget.indexOf('?');
  let pathPart = mark < 0 ? rawTarget : rawTarget.slice(0, mark);
  if (!pathPart.startsWith('/')) pathPart = `/${pathPart}`;
  if (mark < 0) return pathPart;
  const pairs = [];
  for (const part of rawTarget.slice(mark + 1).split('&')) {
    if (!part) continue;
    const eq = part.indexOf('=');
    pairs.push(eq < 0 ? [decodeComponent(part), ''] : [decodeComponent(part.slice(0, eq)), decodeComponent(part.slice(eq + 1))]);
  }
  if (!pairs.length) return pathPart;
  const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  pairs.sort((a, b) => cmp(a[0], b[0]) || cmp(a[1], b[1]));
  return `${pathPart}?${pairs.map(([k, v]) => `${encodeComponent(k)}=${encodeComponent(v)}`).join('&')}`;
}

function sessionTranscript(c, body) {
  return join(['oskel-relay-session-v1', `challengeId=${line(c.challengeId, 64)}`,
    `clientNonceB64=${line(c.clientNonceB64, 128)}`, `serverNonceB64=${line(c.serverNonceB64, 128)}`,
    `userId=${line(c.userId, 128)}`, `deviceId=${deviceLine(c.deviceId)}`, `keyThumbprint=${line(c.keyThumbprint, 64)}`,
    'method=POST', 'target=/v1/auth/sessions', `origin=${line(origin, 255)}`, `audience=${AUDIENCE}`,
    `expiresAtMs=${c.expiresAtMs}`]);
}
function bootstrapTranscript(b) {
  return join(['oskel-relay-identity-bootstrap-v1', 'protocolVersion=1', 'purpose=initial',
    `challengeId=${line(b.challengeId, 64)}`, `clientNonceB64=${line(b.clientNonceB64, 128)}`,
    `serverNonceB64=${line(b.serverNonceB64, 128)}`, `userId=${line(b.userId, 128)}`, `deviceId=${deviceLine(b.deviceId)}`,
    `identityKeyThumbprint=${line(b.identityKeyThumbprint, 64)}`, `identityPublicKeyB64=${line(b.identityPublicKeyB64, 128)}`,
    `authKeyThumbprint=${line(b.authKeyThumbprint, 64)}`, `authPublicKeySpkiB64=${line(b.authPublicKeySpkiB64, 1024)}`,
    `serverPublicKeyB64=${line(b.serverPublicKeyB64, 128)}`, 'method=POST',
    'target=/v1/auth/identity-bootstrap/complete', `origin=${line(b.canonicalOrigin, 255)}`, `audience=${AUDIENCE}`,
    `expiresAtMs=${b.expiresAtMs}`]);
}
function refreshTranscript(b) {
  return join(['oskel-relay-refresh-v1', `refreshTokenHash=${tokenHash(b.refreshCredential)}`,
    `timestampMs=${b.timestampMs}`, `proofId=${line(b.proofId, 64)}`]);
}
function requestTranscript(method, rawTarget, access, timestamp, proofId) {
  return join(['oskel-relay-request-v1', `method=${line(method.toUpperCase(), 16)}`,
    `target=${line(normalizedTarget(rawTarget), 2048)}`, `accessTokenHash=${tokenHash(access)}`,
    `timestampMs=${timestamp}`, `proofId=${line(proofId, 64)}`]);
}

// ---- keys -------------------------------------------------------------------

function strictBase64(text) {
  if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text)) refuse(400, 'base64');
  return Buffer.from(text, 'base64');
}
function deviceKeyFrom(spkiB64, thumbprint) {
  const der = strictBase64(spkiB64);
  let key;
  try {
    key = crypto.createPublicKey({ key: der, format: 'der', type: 'spki' });
  } catch (e) {
    refuse(400, 'spki');
  }
  if (key.asymmetricKeyType !== 'ec' || key.asymmetricKeyDetails.namedCurve !== 'prime256v1') refuse(400, 'spki_curve');
  if (digest(der) !== thumbprint) refuse(400, 'key_thumbprint');
  return key;
}
function verifyDeviceSignature(spkiB64, transcript, signatureB64) {
  const key = crypto.createPublicKey({ key: Buffer.from(spkiB64, 'base64'), format: 'der', type: 'spki' });
  let signature;
  try {
    signature = strictBase64(signatureB64);
  } catch (e) {
    return false;
  }
  return crypto.verify('sha256', transcript, { key, dsaEncoding: 'der' }, signature);
}
function identityKeyFrom(publicKeyB64, thumbprint) {
  const bytes = strictBase64(publicKeyB64);
  if (bytes.length !== 33 || bytes[0] !== 5) refuse(400, 'identity_key');
  if (digest(bytes) !== thumbprint) refuse(400, 'identity_thumbprint');
  return bytes;
}

// ---- credentials ------------------------------------------------------------

function issue(device) {
  const t = now();
  const credentialId = `cred_${randomText(12)}`;
  const accessCredential = `oat_${randomText(32)}`;
  const refreshCredential = `ort_${randomText(32)}`;
  state.credentials[credentialId] = {
    userId: device.userId, deviceId: device.deviceId, accessHash: tokenHash(accessCredential),
    refreshHash: tokenHash(refreshCredential), accessExpiresAtMs: t + state.lifetimes.accessMs,
    refreshExpiresAtMs: t + state.lifetimes.refreshMs, scopes: SCOPES.slice(), revoked: false,
  };
  save();
  return {
    accessCredential, refreshCredential, credentialId, confirmationThumbprint: device.authKeyThumbprint,
    audience: AUDIENCE, scopes: SCOPES.slice(), serverTimeMs: t, accessExpiresAtMs: t + state.lifetimes.accessMs,
    refreshExpiresAtMs: t + state.lifetimes.refreshMs,
  };
}
function takeChallenge(id, kind) {
  const challenge = state.challenges[id];
  if (!challenge || challenge.kind !== kind) refuse(401, 'unknown_challenge');
  delete state.challenges[id]; // single use
  save();
  if (now() > challenge.expiresAtMs) refuse(401, 'challenge_expired');
  return challenge;
}
function dropExpiredChallenges() {
  const t = now();
  for (const [id, c] of Object.entries(state.challenges)) if (t > c.expiresAtMs + CHALLENGE_MS) delete state.challenges[id];
}

// ---- endpoints --------------------------------------------------------------

const BOOTSTRAP_START = [['protocolVersion', 'i'], ['purpose', 's'], ['userId', 's'], ['deviceId', 'i'],
  ['identityKeyThumbprint', 's'], ['identityPublicKeyB64', 's'], ['authKeyThumbprint', 's'],
  ['authPublicKeySpkiB64', 's'], ['audience', 's'], ['clientNonceB64', 's']];
const BOOTSTRAP_COMPLETE = BOOTSTRAP_START.concat([['challengeId', 's'], ['serverNonceB64', 's'],
  ['serverPublicKeyB64', 's'], ['canonicalOrigin', 's'], ['expiresAtMs', 'i'], ['identityProofB64', 's'],
  ['authProofSignatureB64', 's']]);

const auth = {
  'POST /v1/auth/identity-bootstrap/challenges': (req, raw) => {
    const b = readBody(req, raw, BOOTSTRAP_START);
    if (b.protocolVersion !== 1 || b.purpose !== 'initial' || b.audience !== AUDIENCE) refuse(400, 'fixed_values');
    deviceLine(b.deviceId);
    line(b.userId, 128);
    line(b.clientNonceB64, 128);
    identityKeyFrom(b.identityPublicKeyB64, b.identityKeyThumbprint);
    deviceKeyFrom(b.authPublicKeySpkiB64, b.authKeyThumbprint);
    const enrolled = state.devices[deviceKey(b.userId, b.deviceId)];
    if (enrolled && enrolled.identityKeyThumbprint !== b.identityKeyThumbprint) refuse(403, 'identity_key_changed');
    dropExpiredChallenges();
    const t = now();
    const challenge = {
      kind: 'bootstrap', request: b, challengeId: `ib_${randomText(18)}`, serverNonceB64: randomText(32),
      serverPublicKeyB64: Buffer.from(signal.PrivateKey.generate().getPublicKey().serialize()).toString('base64'),
      serverTimeMs: t, expiresAtMs: t + CHALLENGE_MS,
    };
    state.challenges[challenge.challengeId] = challenge;
    save();
    return [200, {
      protocolVersion: 1, purpose: 'initial', challengeId: challenge.challengeId, serverNonceB64: challenge.serverNonceB64,
      serverPublicKeyB64: challenge.serverPublicKeyB64, canonicalOrigin: origin, audience: AUDIENCE,
      serverTimeMs: t, expiresAtMs: challenge.expiresAtMs,
    }, 'verified'];
  },
  'POST /v1/auth/identity-bootstrap/complete': (req, raw) => {
    const b = readBody(req, raw, BOOTSTRAP_COMPLETE);
    const c = takeChallenge(b.challengeId, 'bootstrap');
    for (const [name] of BOOTSTRAP_START) if (b[name] !== c.request[name]) refuse(401, `changed_${name}`);
    if (b.serverNonceB64 !== c.serverNonceB64 || b.serverPublicKeyB64 !== c.serverPublicKeyB64
        || b.canonicalOrigin !== origin || b.expiresAtMs !== c.expiresAtMs) refuse(401, 'challenge_mismatch');
    const transcript = bootstrapTranscript(b);
    const identityKey = signal.PublicKey.deserialize(identityKeyFrom(b.identityPublicKeyB64, b.identityKeyThumbprint));
    let identityOk = false;
    try {
      identityOk = identityKey.verify(transcript, strictBase64(b.identityProofB64));
    } catch (e) {
      identityOk = false;
    }
    if (!identityOk) refuse(401, 'identity_proof');
    if (!verifyDeviceSignature(b.authPublicKeySpkiB64, transcript, b.authProofSignatureB64)) refuse(401, 'auth_proof');
    const device = {
      userId: b.userId, deviceId: b.deviceId, identityKeyThumbprint: b.identityKeyThumbprint,
      identityPublicKeyB64: b.identityPublicKeyB64, authKeyThumbprint: b.authKeyThumbprint,
      authPublicKeySpkiB64: b.authPublicKeySpkiB64,
    };
    state.devices[deviceKey(b.userId, b.deviceId)] = device;
    return [200, issue(device), 'verified'];
  },
  'POST /v1/auth/challenges': (req, raw) => {
    const b = readBody(req, raw, [['userId', 's'], ['deviceId', 'i'], ['keyThumbprint', 's'], ['audience', 's'],
      ['clientNonceB64', 's']]);
    if (b.audience !== AUDIENCE) refuse(400, 'audience');
    deviceLine(b.deviceId);
    line(b.clientNonceB64, 128);
    const device = state.devices[deviceKey(b.userId, b.deviceId)];
    if (!device || device.authKeyThumbprint !== b.keyThumbprint) refuse(401, 'not_enrolled');
    dropExpiredChallenges();
    const t = now();
    const challenge = { kind: 'session', request: b, challengeId: `ch_${randomText(18)}`,
      serverNonceB64: randomText(32), expiresAtMs: t + CHALLENGE_MS };
    state.challenges[challenge.challengeId] = challenge;
    save();
    return [200, { challengeId: challenge.challengeId, serverNonceB64: challenge.serverNonceB64, canonicalOrigin: origin,
      serverTimeMs: t, expiresAtMs: challenge.expiresAtMs }, 'verified'];
  },
  'POST /v1/auth/sessions': (req, raw) => {
    const b = readBody(req, raw, [['challengeId', 's'], ['userId', 's'], ['deviceId', 'i'], ['keyThumbprint', 's'],
      ['audience', 's'], ['clientNonceB64', 's'], ['proofSignatureB64', 's']]);
    const c = takeChallenge(b.challengeId, 'session');
    for (const name of ['userId', 'deviceId', 'keyThumbprint', 'audience', 'clientNonceB64']) {
      if (b[name] !== c.request[name]) refuse(401, `changed_${name}`);
    }
    const device = state.devices[deviceKey(b.userId, b.deviceId)];
    if (!device || device.authKeyThumbprint !== b.keyThumbprint) refuse(401, 'not_enrolled');
    const transcript = sessionTranscript(Object.assign({ challengeId: c.challengeId, serverNonceB64: c.serverNonceB64,
      expiresAtMs: c.expiresAtMs }, c.request));
    if (!verifyDeviceSignature(device.authPublicKeySpkiB64, transcript, b.proofSignatureB64)) refuse(401, 'proof');
    return [200, issue(device), 'verified'];
  },
  'POST /v1/auth/refresh': (req, raw) => {
    const b = readBody(req, raw, [['refreshCredential', 's'], ['timestampMs', 'i'], ['proofId', 's'],
      ['proofSignatureB64', 's']]);
    const hash = tokenHash(b.refreshCredential);
    const entry = Object.entries(state.credentials).find(([, c]) => c.refreshHash === hash);
    if (!entry) refuse(401, 'unknown_refresh');
    const [id, credential] = entry;
    if (credential.revoked || now() >= credential.refreshExpiresAtMs) refuse(401, 'refresh_expired');
    if (Math.abs(now() - b.timestampMs) > PROOF_WINDOW_MS) refuse(401, 'time_window');
    const device = state.devices[deviceKey(credential.userId, credential.deviceId)];
    if (!device) refuse(401, 'not_enrolled');
    if (!verifyDeviceSignature(device.authPublicKeySpkiB64, refreshTranscript(b), b.proofSignatureB64)) refuse(401, 'proof');
    useProofId(b.proofId);
    credential.revoked = true; // a refresh credential is used once
    delete state.credentials[id];
    return [200, issue(device), 'verified'];
  },
};

function useProofId(proofId) {
  line(proofId, 64);
  if (state.proofIds.includes(proofId)) refuse(401, 'proof_replayed');
  state.proofIds.push(proofId);
  if (state.proofIds.length > MAX_PROOF_IDS) state.proofIds.splice(0, state.proofIds.length - MAX_PROOF_IDS);
  save();
}

// The request proof of every endpoint outside /v1/auth/; the scope the
// endpoint needs.
function verifyRequestProof(req, scope) {
  const authorization = String(req.headers.authorization || '');
  if (!authorization.startsWith('Bearer ')) refuse(401, 'no_credential');
  const access = authorization.slice(7);
  const timestampText = String(req.headers['x-oskel-auth-timestamp'] || '');
  const proofId = String(req.headers['x-oskel-auth-proof-id'] || '');
  const proof = String(req.headers['x-oskel-auth-proof'] || '');
  if (!/^(0|[1-9][0-9]*)$/.test(timestampText) || !proofId || !proof) refuse(401, 'headers');
  const hash = tokenHash(access);
  const credential = Object.values(state.credentials).find((c) => c.accessHash === hash);
  if (!credential || credential.revoked || now() >= credential.accessExpiresAtMs) refuse(401, 'session');
  const timestamp = Number(timestampText);
  if (Math.abs(now() - timestamp) > PROOF_WINDOW_MS) refuse(401, 'time_window');
  const device = state.devices[deviceKey(credential.userId, credential.deviceId)];
  if (!device) refuse(401, 'not_enrolled');
  const transcript = requestTranscript(req.method, req.url, access, timestampText, proofId);
  if (!verifyDeviceSignature(device.authPublicKeySpkiB64, transcript, proof)) refuse(401, 'proof');
  useProofId(proofId);
  if (scope && !credential.scopes.includes(scope)) refuse(403, 'scope');
  return credential;
}

const relayEndpoints = {
  'GET /turn/credentials': { scope: 'turn:read', handle: () => [200, { iceServers: [] }] },
};
const ephemeral = require('./ephemeral')({ refuse, now });

// ---- servers ----------------------------------------------------------------

function send(res, status, body) {
  const bytes = Buffer.from(JSON.stringify(body), 'utf8');
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': bytes.length });
  res.end(bytes);
}

function collect(req, done) {
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size <= MAX_BODY) chunks.push(chunk);
  });
  req.on('end', () => done(size > MAX_BODY ? null : Buffer.concat(chunks)));
}

function scripted(method, pathOnly) {
  const index = state.scripts.findIndex((s) => s.path === pathOnly && (!s.method || s.method === method));
  if (index < 0) return null;
  const script = state.scripts[index];
  if (script.times !== undefined) {
    script.times -= 1;
    if (script.times <= 0) state.scripts.splice(index, 1);
  }
  save();
  return script;
}

function handleRelay(req, res) {
  collect(req, (raw) => {
    const pathOnly = req.url.split('?')[0];
    const key = `${req.method} ${pathOnly}`;
    const entry = { method: req.method, target: req.url, status: 0, verification: '' };
    requestLog.push(entry);
    try {
      if (raw === null) refuse(413, 'too_large');
      const script = scripted(req.method, pathOnly);
      if (script) {
        entry.status = script.status;
        entry.verification = 'scripted';
        const bytes = Buffer.from(script.raw !== undefined ? script.raw : JSON.stringify(script.body), 'utf8');
        res.writeHead(script.status, Object.assign({ 'Content-Type': 'application/json; charset=utf-8',
          'Content-Length': bytes.length }, script.headers || {}));
        res.end(bytes);
        return;
      }
      let result;
      if (auth[key]) {
        result = auth[key](req, raw);
      } else if (pathOnly.startsWith('/v1/auth/')) {
        refuse(404, 'unknown_endpoint');
      } else {
        const endpoint = relayEndpoints[key] || ephemeral.route(req.method, pathOnly);
        const credential = verifyRequestProof(req, endpoint ? endpoint.scope : null);
        if (!endpoint) refuse(404, 'unknown_endpoint');
        if (raw.length && !endpoint.takesBody) refuse(400, 'unexpected_body');
        result = endpoint.handle(req, raw, credential).concat(['verified']);
      }
      entry.status = result[0];
      entry.verification = result[2] || 'verified';
      send(res, result[0], result[1]);
    } catch (error) {
      const status = error instanceof Refusal ? error.status : 500;
      entry.status = status;
      entry.verification = error instanceof Refusal ? `refused:${error.reason}` : 'error';
      if (!(error instanceof Refusal)) process.stderr.write(`[Relay] failure ${error.stack}\n`);
      send(res, status, { error: error instanceof Refusal ? error.reason : 'internal' });
    }
  });
}

function handleControl(req, res) {
  collect(req, (raw) => {
    let body = {};
    try {
      if (raw && raw.length) body = JSON.parse(raw.toString('utf8'));
    } catch (e) {
      send(res, 400, { error: 'json' });
      return;
    }
    const key = `${req.method} ${req.url}`;
    if (key === 'GET /log') return send(res, 200, requestLog);
    if (key === 'POST /log/clear') { requestLog.length = 0; return send(res, 200, {}); }
    if (key === 'POST /script') { state.scripts.push(body); save(); return send(res, 200, {}); }
    if (key === 'POST /lifetimes') {
      Object.assign(state.lifetimes, body);
      save();
      return send(res, 200, state.lifetimes);
    }
    if (key === 'POST /clock') {
      state.clockOffsetMs = Number(body.offsetMs) || 0;
      save();
      return send(res, 200, { nowMs: now() });
    }
    if (key === 'GET /state') {
      return send(res, 200, { devices: Object.values(state.devices), credentials: Object.keys(state.credentials).length });
    }
    send(res, 404, { error: 'unknown' });
  });
}

const relay = https.createServer({ cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key) }, handleRelay);
const control = http.createServer(handleControl);
relay.listen(options.port, options.listen, () => {
  control.listen(options.controlPort, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ ready: true, port: options.port, controlPort: options.controlPort })}\n`);
  });
});
for (const name of ['SIGTERM', 'SIGINT']) process.on(name, () => { relay.close(); control.close(); process.exit(0); });
