'use strict';
// The relay's ephemeral interface under /v1/ephemeral: short-lived encrypted
// messages (typing indicators) outside the device mailboxes. A device that
// polls its own mailbox for one conversation (a peer user or a group) holds a
// lease on it for 10 s; a sender asks which destinations hold such a lease
// and sends to them; each message is kept 8 s for its destination and
// returned by every poll of that conversation meanwhile. Nothing of it is
// persisted: leases and messages end with the process.
//
// Loaded by oskel-relay.js: `route(method, path)` gives the endpoint (its
// scope, whether it takes a body, its handler given the request, the raw
// body and the verified session) or null.

const crypto = require('crypto');

const TTL_MS = 8000;
const LEASE_MS = 10000;
const MAX_POLL = 64;
const MAX_TARGETS = 32;
const MAX_MESSAGES = 32;
const MAX_CIPHERTEXT = 16384;
const MAX_ID = 256;

const CAPABILITIES = { ok: true, protocolVersion: 1, noPush: true, ttlMs: TTL_MS, leaseMs: LEASE_MS };

module.exports = function ephemeral({ refuse, now, parseJson, mailboxOf }) {
  // The mailbox of a session's device; registration replaces this rule once
  // the relay assigns mailboxes.
  const mailboxFor = mailboxOf || ((c) => `mbx-${c.deviceId}-${c.userId}`);
  const leases = new Map(); // device key -> {mailboxId, peerUserId, groupId, expiresAtMs}
  let messages = []; // {to: device key, peerUserId, groupId, envelope, expiresAtMs}

  const deviceKey = (userId, deviceId) => `${userId}\n${deviceId}`;
  function sweep() {
    const t = now();
    for (const [key, lease] of leases) if (lease.expiresAtMs <= t) leases.delete(key);
    messages = messages.filter((m) => m.expiresAtMs > t);
  }

  // A JSON object of the given members only ('s' text, 'a' address, 'l'
  // list), those marked required present.
  function readBody(req, raw, members) {
    const body = parseJson(req, raw);
    if (body === null || typeof body !== 'object' || Array.isArray(body)) refuse(400, 'not_object');
    for (const key of Object.keys(body)) if (!members[key]) refuse(400, 'members');
    for (const [name, [kind, required]] of Object.entries(members)) {
      if (!(name in body)) {
        if (required) refuse(400, `missing_${name}`);
        continue;
      }
      const value = body[name];
      if (kind === 's' && (typeof value !== 'string' || !value.trim() || value.length > MAX_ID)) refuse(400, `type_${name}`);
      if (kind === 'a') address(value, name);
      if (kind === 'l' && !Array.isArray(value)) refuse(400, `type_${name}`);
    }
    return body;
  }
  function address(value, name) {
    if (value === null || typeof value !== 'object' || Array.isArray(value)
        || Object.keys(value).join(',') !== 'userId,deviceId'
        || typeof value.userId !== 'string' || !value.userId.trim() || value.userId.length > MAX_ID
        || !Number.isSafeInteger(value.deviceId) || value.deviceId < 1 || value.deviceId > 2147483647) {
      refuse(400, `address_${name}`);
    }
    return value;
  }
  function ownMailbox(pathId, credential) {
    let id;
    try {
      id = decodeURIComponent(pathId);
    } catch (e) {
      refuse(400, 'mailbox_id');
    }
    if (id !== mailboxFor(credential)) refuse(403, 'not_own_mailbox');
    return id;
  }
  function ownSource(source, credential) {
    if (source.userId !== credential.userId || source.deviceId !== credential.deviceId) refuse(403, 'source');
  }
  // Whether the device holds a live lease for the conversation a sender in
  // `sourceUserId` addresses (its group, or else the sender as its peer).
  function holdsLease(key, sourceUserId, groupId) {
    const lease = leases.get(key);
    if (!lease) return false;
    return groupId !== undefined ? lease.groupId === groupId : lease.peerUserId === sourceUserId;
  }

  const endpoints = {
    'GET /capabilities': { scope: 'mailbox:read', body: false, handle: () => [200, CAPABILITIES] },
    'POST /mailboxes/:id/poll': {
      scope: 'mailbox:read',
      body: true,
      handle: (req, raw, credential, id) => {
        const mailboxId = ownMailbox(id, credential);
        const b = readBody(req, raw, { peerUserId: ['s', false], groupId: ['s', false] });
        if ((b.peerUserId === undefined) === (b.groupId === undefined)) refuse(400, 'conversation');
        sweep();
        const key = deviceKey(credential.userId, credential.deviceId);
        const t = now();
        leases.set(key, { mailboxId, peerUserId: b.peerUserId, groupId: b.groupId, expiresAtMs: t + LEASE_MS });
        const found = messages.filter((m) => m.to === key
          && (b.groupId !== undefined ? m.groupId === b.groupId : m.groupId === undefined && m.peerUserId === b.peerUserId));
        const envelopes = found.slice(-MAX_POLL).map((m) => m.envelope);
        return [200, { ok: true, serverTimestampMs: t, envelopes }];
      },
    },
    'DELETE /mailboxes/:id': {
      scope: 'mailbox:read',
      body: false,
      handle: (req, raw, credential, id) => {
        ownMailbox(id, credential);
        leases.delete(deviceKey(credential.userId, credential.deviceId));
        return [200, { ok: true }];
      },
    },
    'POST /targets': {
      scope: 'message:send',
      body: true,
      handle: (req, raw, credential) => {
        const b = readBody(req, raw, { source: ['a', true], destinations: ['l', true], groupId: ['s', false] });
        ownSource(b.source, credential);
        if (b.destinations.length > MAX_TARGETS) refuse(400, 'too_many_destinations');
        sweep();
        const active = b.destinations.map((d) => address(d, 'destination'))
          .filter((d) => holdsLease(deviceKey(d.userId, d.deviceId), b.source.userId, b.groupId))
          .map((d) => ({ userId: d.userId, deviceId: d.deviceId }));
        return [200, { ok: true, active }];
      },
    },
    'POST /send': {
      scope: 'message:send',
      body: true,
      handle: (req, raw, credential) => {
        const b = readBody(req, raw, { source: ['a', true], messages: ['l', true], clientMessageId: ['s', true],
          groupId: ['s', false] });
        ownSource(b.source, credential);
        if (b.messages.length < 1 || b.messages.length > MAX_MESSAGES) refuse(400, 'message_count');
        for (const m of b.messages) {
          if (m === null || typeof m !== 'object' || Object.keys(m).join(',') !== 'destination,ciphertext') refuse(400, 'message');
          address(m.destination, 'destination');
          const c = m.ciphertext;
          if (c === null || typeof c !== 'object' || Object.keys(c).join(',') !== 'messageType,ciphertextB64'
              || typeof c.messageType !== 'string' || typeof c.ciphertextB64 !== 'string'
              || !c.ciphertextB64 || c.ciphertextB64.length > MAX_CIPHERTEXT) refuse(400, 'ciphertext');
        }
        sweep();
        const t = now();
        let kept = 0;
        for (const m of b.messages) {
          const to = deviceKey(m.destination.userId, m.destination.deviceId);
          if (!holdsLease(to, b.source.userId, b.groupId)) continue; // dropped
          const envelope = {
            envelopeId: `eph_${crypto.randomBytes(12).toString('base64url')}`,
            source: { userId: b.source.userId, deviceId: b.source.deviceId },
            ciphertext: { messageType: m.ciphertext.messageType, ciphertextB64: m.ciphertext.ciphertextB64 },
            serverTimestampMs: t,
          };
          if (b.groupId !== undefined) envelope.groupId = b.groupId;
          messages.push({ to, peerUserId: b.source.userId, groupId: b.groupId, envelope, expiresAtMs: t + TTL_MS });
          kept += 1;
        }
        return [200, { ok: true, kept }];
      },
    },
  };

  return {
    route(method, pathOnly) {
      if (!pathOnly.startsWith('/v1/ephemeral/')) return null;
      const rest = pathOnly.slice('/v1/ephemeral'.length);
      let match = /^\/mailboxes\/([^/]+)(\/poll)?$/.exec(rest);
      const name = match ? `${method} /mailboxes/:id${match[2] || ''}` : `${method} ${rest}`;
      const endpoint = endpoints[name];
      if (!endpoint) return null;
      return {
        scope: endpoint.scope,
        takesBody: endpoint.body,
        handle: (req, raw, credential) => endpoint.handle(req, raw, credential, match ? match[1] : undefined),
      };
    },
  };
};
