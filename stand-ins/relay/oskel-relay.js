'use strict';
// A strict relay for development and tests: the authentication endpoints of
// the relay with every transcript rebuilt and every signature checked, the
// request proof on every other endpoint, the REST endpoints of registration,
// pre-keys, directory, messages, groups and mailboxes, and a loopback control port that
// scripts replies, sets lifetimes and the clock, and logs each request with
// its verification. State lives in one JSON file and survives restarts.
//
// Usage: node oskel-relay.js --state DIR --cert PEM --key PEM
//          [--listen 127.0.0.1] [--port 443] [--control-port 8444]
//          [--host relay.oskel.test] [--site www.oskel.test]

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
  const out = { listen: '127.0.0.1', port: 443, controlPort: 8444, host: 'relay.oskel.test',
    site: 'www.oskel.test' };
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
    registrations: {}, // "user\ndevice" -> {userId, deviceId, deviceMailboxId, deviceLabel}
    preKeys: {},      // "user\ndevice" -> published identity and pre-keys
    mailboxes: {},    // mailbox id -> {owner: "user\ndevice", envelopes: [oldest first]}
    groups: {},       // group id -> {title, createdByUserId, memberUserIds, invites: {token: expiresAtMs}}
    contactInvites: {}, // token -> {userId, displayName, deviceId?, expiresAtMs}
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
  constructor(status, reason, detail) { super(reason); this.status = status; this.reason = reason; this.detail = detail; }
}
const refuse = (status, reason, detail) => { throw new Refusal(status, reason, detail); };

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

// ---- registration, pre-keys, directory, messages, groups, mailboxes ---------

// A JSON object body whose members are exactly some of `members`, in their
// order: [name, kind ('s' text, 'i' integer, 'o' object, 'a' list), optional].
function readMembers(value, members, what) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) refuse(400, `not_object_${what}`);
  const keys = Object.keys(value);
  let at = 0;
  for (const key of keys) {
    while (at < members.length && members[at][0] !== key) {
      if (!members[at][2]) refuse(400, `members_${what}`);
      at += 1;
    }
    if (at >= members.length) refuse(400, `members_${what}`);
    at += 1;
  }
  for (; at < members.length; at += 1) if (!members[at][2]) refuse(400, `members_${what}`);
  for (const [name, kind] of members) {
    if (!(name in value)) continue;
    const v = value[name];
    const ok = kind === 's' ? typeof v === 'string'
      : kind === 'i' ? Number.isSafeInteger(v)
        : kind === 'o' ? v !== null && typeof v === 'object' && !Array.isArray(v)
          : Array.isArray(v);
    if (!ok) refuse(400, `type_${name}`);
  }
  return value;
}
// A request body declared as UTF-8 JSON, parsed.
function parseJson(req, raw) {
  const type = String(req.headers['content-type'] || '');
  if (type.toLowerCase().replace(/\s+/g, '') !== 'application/json;charset=utf-8') refuse(400, 'content_type');
  try {
    return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(raw));
  } catch (e) {
    refuse(400, 'json');
  }
}
function readJson(req, raw, members) {
  return readMembers(parseJson(req, raw), members, 'body');
}

const GROUP_ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$/;
const MAX_ONE_TIME_UPLOAD = 100;
const MAX_ONE_TIME_STORED = 200;
const MAX_MESSAGES = 1000;
const MAX_CIPHERTEXT_B64 = 262144;
const MAX_MAILBOX_ENVELOPES = 10000;
const MAX_ACK_IDS = 500;
const MAX_LIVE_INVITES = 20;
const INVITE_MS = 7 * 24 * 3600 * 1000;
const MAX_CONTACT_SEAL_HOURS = 24;
const MAX_LIVE_CONTACT_SEALS = 20;
const CONTACT_SEAL_TOKEN = /^osk_[A-Za-z0-9_-]{8,64}$/;

function sessionKey(credential) { return deviceKey(credential.userId, credential.deviceId); }
function address(userId, deviceId) { return { userId, deviceId }; }
function requireRegistered(credential) {
  const registration = state.registrations[sessionKey(credential)];
  if (!registration) refuse(403, 'not_registered');
  return registration;
}
function publishedIdentity(key) {
  const keys = state.preKeys[key];
  const registration = state.registrations[key];
  if (!keys || !registration) return null;
  return { address: address(registration.userId, registration.deviceId), registrationId: keys.registrationId,
    identityPublicKeyB64: keys.identityPublicKeyB64 };
}
function devicesOf(userId) {
  return Object.keys(state.registrations)
    .map((key) => publishedIdentity(key))
    .filter((identity) => identity && identity.address.userId === userId)
    .sort((a, b) => a.address.deviceId - b.address.deviceId);
}
function publicKeyBytes(text, what) {
  const bytes = strictBase64(text);
  if (bytes.length !== 33 || bytes[0] !== 5) refuse(400, `key_${what}`);
  return bytes;
}
function verifiesWith(identityKey, message, signatureB64) {
  try {
    return identityKey.verify(message, strictBase64(signatureB64));
  } catch (e) {
    return false;
  }
}
function groupAnswer(groupId, group) {
  return { ok: true, groupId, title: group.title, createdByUserId: group.createdByUserId,
    memberUserIds: group.memberUserIds.slice() };
}
function requireGroup(groupId) {
  const group = state.groups[groupId];
  if (!group) refuse(404, 'unknown_group', 'Unknown group');
  return group;
}
function requireMember(group, userId) {
  if (!group.memberUserIds.includes(userId)) refuse(403, 'not_member', 'Not a group member');
}
function ownMailbox(credential, mailboxId) {
  const mailbox = state.mailboxes[mailboxId];
  if (!mailbox || mailbox.owner !== sessionKey(credential)) refuse(403, 'not_own_mailbox');
  return mailbox;
}
function noBody(raw) { if (raw.length) refuse(400, 'unexpected_body'); }
function deviceIdSegment(text) {
  if (!/^[1-9][0-9]{0,9}$/.test(text) || Number(text) > 2147483647) refuse(400, 'device_id');
  return Number(text);
}

const KEY_MEMBERS = [['keyId', 'i'], ['publicKeyB64', 's'], ['signatureB64', 's'], ['generatedAtMs', 'i']];

const relayEndpoints = {
  'GET /turn/credentials': { scope: 'turn:read', handle: (req, raw) => { noBody(raw); return [200, { iceServers: [] }]; } },

  // The session's own user and device only; the mailbox is made once.
  'POST /v1/devices/register': {
    scope: 'device:register',
    handle: (req, raw, credential) => {
      const b = readJson(req, raw, [['userId', 's'], ['platform', 's'], ['deviceId', 'i', true], ['deviceLabel', 's', true]]);
      if (b.userId !== credential.userId) refuse(403, 'user_mismatch');
      if ('deviceId' in b && b.deviceId !== credential.deviceId) refuse(403, 'device_mismatch');
      if (b.platform !== 'windows') refuse(400, 'platform');
      if ('deviceLabel' in b) line(b.deviceLabel, 128);
      const key = sessionKey(credential);
      const known = state.registrations[key];
      const registration = known || { userId: credential.userId, deviceId: credential.deviceId,
        deviceMailboxId: `mb_${randomText(18)}` };
      registration.deviceLabel = b.deviceLabel || '';
      state.registrations[key] = registration;
      if (!state.mailboxes[registration.deviceMailboxId]) state.mailboxes[registration.deviceMailboxId] = { owner: key, envelopes: [] };
      save();
      return [200, { address: address(registration.userId, registration.deviceId),
        deviceMailboxId: registration.deviceMailboxId, created: !known }];
    },
  },

  // The session's device, with the identity key it enrolled with; both
  // pre-key signatures checked.
  'POST /v1/prekeys/upload': {
    scope: 'device:register',
    handle: (req, raw, credential) => {
      const b = readJson(req, raw, [['identity', 'o'], ['signedPreKey', 'o'], ['kyberPreKey', 'o'], ['oneTimePreKeys', 'a']]);
      const identity = readMembers(b.identity, [['address', 'o'], ['registrationId', 'i'], ['identityPublicKeyB64', 's']], 'identity');
      const owner = readMembers(identity.address, [['userId', 's'], ['deviceId', 'i']], 'address');
      if (owner.userId !== credential.userId || owner.deviceId !== credential.deviceId) refuse(403, 'device_mismatch');
      requireRegistered(credential);
      const enrolled = state.devices[sessionKey(credential)];
      if (!enrolled || enrolled.identityPublicKeyB64 !== identity.identityPublicKeyB64) refuse(403, 'identity_key');
      if (identity.registrationId < 1 || identity.registrationId > 16383) refuse(400, 'registration_id');
      const identityKey = signal.PublicKey.deserialize(publicKeyBytes(identity.identityPublicKeyB64, 'identity'));
      const signed = readMembers(b.signedPreKey, KEY_MEMBERS, 'signedPreKey');
      const kyber = readMembers(b.kyberPreKey, KEY_MEMBERS, 'kyberPreKey');
      if (!verifiesWith(identityKey, publicKeyBytes(signed.publicKeyB64, 'signed'), signed.signatureB64)) {
        refuse(400, 'signed_pre_key_signature');
      }
      const kyberBytes = strictBase64(kyber.publicKeyB64);
      try {
        signal.KEMPublicKey.deserialize(kyberBytes);
      } catch (e) {
        refuse(400, 'key_kyber');
      }
      if (!verifiesWith(identityKey, kyberBytes, kyber.signatureB64)) refuse(400, 'kyber_pre_key_signature');
      if (b.oneTimePreKeys.length > MAX_ONE_TIME_UPLOAD) refuse(400, 'too_many_pre_keys');
      const ids = new Set();
      const oneTime = b.oneTimePreKeys.map((k) => {
        const key = readMembers(k, [['keyId', 'i'], ['publicKeyB64', 's']], 'oneTimePreKey');
        publicKeyBytes(key.publicKeyB64, 'one_time');
        if (key.keyId < 0 || ids.has(key.keyId)) refuse(400, 'pre_key_id');
        ids.add(key.keyId);
        return { keyId: key.keyId, publicKeyB64: key.publicKeyB64 };
      });
      const earlier = state.preKeys[sessionKey(credential)];
      let stored = (earlier ? earlier.oneTimePreKeys : []).filter((k) => !ids.has(k.keyId)).concat(oneTime);
      if (stored.length > MAX_ONE_TIME_STORED) stored = stored.slice(stored.length - MAX_ONE_TIME_STORED);
      state.preKeys[sessionKey(credential)] = {
        registrationId: identity.registrationId, identityPublicKeyB64: identity.identityPublicKeyB64,
        signedPreKey: { keyId: signed.keyId, publicKeyB64: signed.publicKeyB64, signatureB64: signed.signatureB64,
          generatedAtMs: signed.generatedAtMs },
        kyberPreKey: { keyId: kyber.keyId, publicKeyB64: kyber.publicKeyB64, signatureB64: kyber.signatureB64,
          generatedAtMs: kyber.generatedAtMs },
        oneTimePreKeys: stored,
      };
      save();
      return [200, { ok: true, storedOneTimePreKeys: stored.length, minNextPreKeyCount: 50 }];
    },
  },

  // The registered devices of one user that published keys.
  'GET /v1/devices/:userId': {
    scope: 'directory:read',
    handle: (req, raw, credential, params) => {
      noBody(raw);
      return [200, { ok: true, userId: params.userId, devices: devicesOf(params.userId), identityChanged: false }];
    },
  },

  // One device's keys; each bundle uses up one one-time pre-key, oldest first.
  'GET /v1/prekeys/:userId/:deviceId': {
    scope: 'directory:read',
    handle: (req, raw, credential, params) => {
      noBody(raw);
      const key = deviceKey(params.userId, deviceIdSegment(params.deviceId));
      const identity = publishedIdentity(key);
      if (!identity) refuse(404, 'unknown_device', 'Unknown device');
      const keys = state.preKeys[key];
      const bundle = Object.assign({}, identity, { signedPreKey: keys.signedPreKey, kyberPreKey: keys.kyberPreKey });
      const oneTime = keys.oneTimePreKeys.shift();
      if (oneTime) bundle.oneTimePreKey = oneTime;
      save();
      return [200, bundle];
    },
  },

  // Envelopes into the destinations' mailboxes; the source stored is the
  // session's device (a body claiming another is refused); each destination
  // is accepted or rejected on its own.
  'POST /v1/messages/send': {
    scope: 'message:send',
    handle: (req, raw, credential) => {
      const b = readJson(req, raw, [['source', 'o'], ['messages', 'a'], ['clientMessageId', 's', true]]);
      const claimed = readMembers(b.source, [['userId', 's'], ['deviceId', 'i']], 'source');
      if (claimed.userId !== credential.userId || claimed.deviceId !== credential.deviceId) refuse(403, 'source_mismatch');
      requireRegistered(credential);
      if (!b.messages.length || b.messages.length > MAX_MESSAGES) refuse(400, 'messages');
      const parsed = b.messages.map((m) => {
        const message = readMembers(m, [['destination', 'o'], ['ciphertext', 'o']], 'message');
        return {
          destination: readMembers(message.destination, [['userId', 's'], ['deviceId', 'i']], 'destination'),
          ciphertext: readMembers(message.ciphertext, [['messageType', 's'], ['ciphertextB64', 's']], 'ciphertext'),
        };
      });
      const accepted = [];
      const rejected = [];
      const t = now();
      for (const { destination, ciphertext } of parsed) {
        const reject = (reason) => rejected.push({ userId: destination.userId, deviceId: destination.deviceId, reason });
        const registration = state.registrations[deviceKey(destination.userId, destination.deviceId)];
        if (!registration) { reject('unknown_device'); continue; }
        if (ciphertext.ciphertextB64.length > MAX_CIPHERTEXT_B64) { reject('ciphertext_too_large'); continue; }
        let valid = ciphertext.messageType.trim() !== '' && ciphertext.messageType.length <= 32
          && ciphertext.ciphertextB64 !== '';
        try {
          if (valid) strictBase64(ciphertext.ciphertextB64);
        } catch (e) {
          valid = false;
        }
        if (!valid) { reject('invalid_envelope'); continue; }
        const mailbox = state.mailboxes[registration.deviceMailboxId];
        if (mailbox.envelopes.length >= MAX_MAILBOX_ENVELOPES) { reject('rate_limited'); continue; }
        mailbox.envelopes.push({ envelopeId: `env_${randomText(18)}`, source: address(credential.userId, credential.deviceId),
          ciphertext: { messageType: ciphertext.messageType, ciphertextB64: ciphertext.ciphertextB64 }, serverTimestampMs: t });
        accepted.push(address(destination.userId, destination.deviceId));
      }
      save();
      return [200, { ok: true, accepted, rejected }];
    },
  },

  // The session's own mailbox only: the oldest unacknowledged envelopes.
  'GET /v1/mailboxes/:mailboxId': {
    scope: 'mailbox:read',
    handle: (req, raw, credential, params, query) => {
      noBody(raw);
      const mailbox = ownMailbox(credential, params.mailboxId);
      let limit = 50;
      if (query.has('limit')) {
        const text = query.get('limit');
        if (!/^[1-9][0-9]{0,3}$/.test(text) || Number(text) > 500) refuse(400, 'limit');
        limit = Number(text);
      }
      return [200, { ok: true, mailboxId: params.mailboxId, envelopes: mailbox.envelopes.slice(0, limit) }];
    },
  },
  'POST /v1/mailboxes/:mailboxId/ack': {
    scope: 'mailbox:ack',
    handle: (req, raw, credential, params) => {
      const b = readJson(req, raw, [['envelopeIds', 'a']]);
      const mailbox = ownMailbox(credential, params.mailboxId);
      if (!b.envelopeIds.length || b.envelopeIds.length > MAX_ACK_IDS || b.envelopeIds.some((id) => typeof id !== 'string')) {
        refuse(400, 'envelope_ids');
      }
      const ids = new Set(b.envelopeIds);
      const before = mailbox.envelopes.length;
      mailbox.envelopes = mailbox.envelopes.filter((e) => !ids.has(e.envelopeId));
      save();
      return [200, { ok: true, acked: before - mailbox.envelopes.length }];
    },
  },

  'POST /v1/groups/ensure': {
    scope: 'group:write',
    handle: (req, raw, credential) => {
      const b = readJson(req, raw, [['groupId', 's'], ['title', 's'], ['creatorUserId', 's']]);
      if (b.creatorUserId !== credential.userId) refuse(403, 'user_mismatch');
      if (!GROUP_ID.test(b.groupId)) refuse(400, 'group_id');
      let group = state.groups[b.groupId];
      if (!group) {
        group = { title: b.title.trim(), createdByUserId: b.creatorUserId, memberUserIds: [b.creatorUserId], invites: {} };
        state.groups[b.groupId] = group;
      } else {
        requireMember(group, credential.userId);
        if (!group.title && b.title.trim()) group.title = b.title.trim();
      }
      save();
      return [200, groupAnswer(b.groupId, group)];
    },
  },
  // A member joins again freely; anyone else needs a live invitation of the
  // group, which the join uses up.
  'POST /v1/groups/:groupId/join': {
    scope: 'group:write',
    handle: (req, raw, credential, params) => {
      const b = readJson(req, raw, [['userId', 's'], ['title', 's', true], ['inviteToken', 's', true]]);
      if (b.userId !== credential.userId) refuse(403, 'user_mismatch');
      const group = requireGroup(params.groupId);
      if (!group.memberUserIds.includes(b.userId)) {
        const expiresAtMs = b.inviteToken !== undefined ? group.invites[b.inviteToken] : undefined;
        if (expiresAtMs === undefined || now() > expiresAtMs) {
          refuse(403, 'fresh_invite_required', 'fresh group invitation required');
        }
        delete group.invites[b.inviteToken];
        group.memberUserIds.push(b.userId);
        save();
      }
      return [200, groupAnswer(params.groupId, group)];
    },
  },
  'POST /v1/groups/:groupId/invites': {
    scope: 'group:write',
    handle: (req, raw, credential, params) => {
      const b = readJson(req, raw, []);
      void b;
      const group = requireGroup(params.groupId);
      requireMember(group, credential.userId);
      const t = now();
      for (const [token, expiresAtMs] of Object.entries(group.invites)) if (t > expiresAtMs) delete group.invites[token];
      if (Object.keys(group.invites).length >= MAX_LIVE_INVITES) refuse(429, 'invite_limit');
      const inviteToken = randomText(32);
      group.invites[inviteToken] = t + INVITE_MS;
      save();
      return [200, { inviteToken }];
    },
  },
  'GET /v1/groups/:groupId/devices': {
    scope: 'group:read',
    handle: (req, raw, credential, params) => {
      noBody(raw);
      const group = requireGroup(params.groupId);
      requireMember(group, credential.userId);
      const devices = [];
      for (const member of group.memberUserIds) devices.push(...devicesOf(member));
      return [200, { ok: true, groupId: params.groupId, title: group.title, memberUserIds: group.memberUserIds.slice(),
        devices }];
    },
  },
  // Contact seals: a short invite that names the session's user (and, when
  // given, its own device) for at most 24 hours.
  'POST /v1/contact-invites': {
    scope: 'contact-invite:write',
    handle: (req, raw, credential) => {
      const b = readJson(req, raw, [['userId', 's'], ['displayName', 's'], ['deviceId', 'i', true], ['ttlHours', 'i']]);
      if (b.userId !== credential.userId) refuse(403, 'user_mismatch');
      if ('deviceId' in b && b.deviceId !== credential.deviceId) refuse(403, 'device_mismatch');
      if (b.ttlHours < 1 || b.ttlHours > MAX_CONTACT_SEAL_HOURS) refuse(400, 'ttl_hours');
      const displayName = b.displayName.trim();
      if (displayName.length > 128 || /[\r\n]/.test(displayName)) refuse(400, 'display_name');
      const t = now();
      let live = 0;
      for (const [token, seal] of Object.entries(state.contactInvites)) {
        if (t >= seal.expiresAtMs) delete state.contactInvites[token];
        else if (seal.userId === b.userId) live += 1;
      }
      if (live >= MAX_LIVE_CONTACT_SEALS) refuse(429, 'contact_seal_limit');
      const token = `osk_${randomText(24)}`;
      const seal = { userId: b.userId, displayName, expiresAtMs: t + b.ttlHours * 3600 * 1000 };
      if ('deviceId' in b) seal.deviceId = b.deviceId;
      state.contactInvites[token] = seal;
      save();
      return [200, { token, url: `https://${options.site}/c/${token}`, expiresAt: new Date(seal.expiresAtMs).toISOString() }];
    },
  },
  // Any enrolled device may resolve a live seal; an unknown, malformed or
  // expired token is one and the same 404.
  'POST /v1/contact-invites/resolve': {
    scope: 'contact-invite:resolve',
    handle: (req, raw) => {
      const b = readJson(req, raw, [['token', 's']]);
      const seal = CONTACT_SEAL_TOKEN.test(b.token) ? state.contactInvites[b.token] : undefined;
      if (!seal || now() >= seal.expiresAtMs) refuse(404, 'unknown_contact_invite');
      const answer = { contactId: seal.userId, displayName: seal.displayName };
      if (seal.deviceId !== undefined) answer.deviceId = seal.deviceId;
      answer.expiresAt = new Date(seal.expiresAtMs).toISOString();
      answer.tokenFingerprint = crypto.createHash('sha256').update(b.token, 'utf8').digest('base64url').slice(0, 16);
      return [200, answer];
    },
  },
};
// A registered device's ephemeral mailbox is its registration's mailbox.
const ephemeral = require('./ephemeral')({ refuse, now, parseJson, mailboxOf: (credential) => {
  const registration = state.registrations[sessionKey(credential)];
  return registration ? registration.deviceMailboxId : `mbx-${credential.deviceId}-${credential.userId}`;
} });

// The endpoint for a method and raw path, with the path's ":name" segments
// (each one percent-encoded segment, decoded).
function findEndpoint(method, pathOnly) {
  const exact = relayEndpoints[`${method} ${pathOnly}`];
  if (exact) return { endpoint: exact, params: {} };
  const segments = pathOnly.split('/');
  for (const [key, endpoint] of Object.entries(relayEndpoints)) {
    const [keyMethod, keyPath] = key.split(' ');
    if (keyMethod !== method || !keyPath.includes('/:')) continue;
    const pattern = keyPath.split('/');
    if (pattern.length !== segments.length) continue;
    const params = {};
    let matches = true;
    for (let i = 0; i < pattern.length && matches; i += 1) {
      if (pattern[i].startsWith(':')) {
        let value;
        try {
          value = decodeURIComponent(segments[i]);
        } catch (e) {
          refuse(400, 'path');
        }
        if (!value || value === '.' || value === '..') refuse(400, 'path');
        params[pattern[i].slice(1)] = value;
      } else if (pattern[i] !== segments[i]) {
        matches = false;
      }
    }
    if (matches) return { endpoint, params };
  }
  return null;
}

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
    const entry = { method: req.method, target: req.url, status: 0, verification: '', atMs: now() };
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
        const ephemeralEndpoint = ephemeral.route(req.method, pathOnly);
        if (ephemeralEndpoint) {
          const credential = verifyRequestProof(req, ephemeralEndpoint.scope);
          if (raw.length && !ephemeralEndpoint.takesBody) refuse(400, 'unexpected_body');
          result = ephemeralEndpoint.handle(req, raw, credential).concat(['verified']);
        } else {
          const found = findEndpoint(req.method, pathOnly);
          const credential = verifyRequestProof(req, found ? found.endpoint.scope : null);
          if (!found) refuse(404, 'unknown_endpoint');
          const query = new URL(req.url, origin).searchParams;
          result = found.endpoint.handle(req, raw, credential, found.params, query).concat(['verified']);
        }
      }
      entry.status = result[0];
      entry.verification = result[2] || 'verified';
      send(res, result[0], result[1]);
    } catch (error) {
      const status = error instanceof Refusal ? error.status : 500;
      entry.status = status;
      entry.verification = error instanceof Refusal ? `refused:${error.reason}` : 'error';
      if (!(error instanceof Refusal)) process.stderr.write(`[Relay] failure ${error.stack}\n`);
      const body = { error: error instanceof Refusal ? error.reason : 'internal' };
      if (error instanceof Refusal && error.detail) body.detail = error.detail;
      send(res, status, body);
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
      return send(res, 200, { devices: Object.values(state.devices), credentials: Object.keys(state.credentials).length,
        registrations: Object.values(state.registrations),
        mailboxes: Object.fromEntries(Object.entries(state.mailboxes).map(([id, m]) => [id, m.envelopes.length])),
        groups: Object.keys(state.groups) });
    }
    send(res, 404, { error: 'unknown' });
  });
}

const relay = https.createServer({ cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key) }, handleRelay);
const control = http.createServer(handleControl);
relay.listen(options.port, options.listen, () => {
  control.listen(options.controlPort, '127.0.0.1', () => {
    // The ports bound (a port 0 asks for a free one).
    process.stdout.write(`${JSON.stringify({ ready: true, port: relay.address().port, controlPort: control.address().port })}\n`);
  });
});
for (const name of ['SIGTERM', 'SIGINT']) process.on(name, () => { relay.close(); control.close(); process.exit(0); });
