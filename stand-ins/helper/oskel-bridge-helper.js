'use strict';
// The Oskel's Signal-protocol engine for development and tests. It answers
// JSON-line requests {"id","method","args"} on stdin with {"id","result"} or
// {"id","error":{"code","message"}} on stdout, in the order they came, and
// keeps every local device's protocol state in one sealed file. Requests are
// taken in groups: every request already waiting is applied in order in
// memory, the state is written and synced once, and only then do the group's
// replies leave, so no reply is ever sent for state that is not on disk.
// Diagnostics go to stderr and never carry key material, plaintext or
// ciphertext.
//
// A decrypt advances the session, so the same message cannot be decrypted
// twice. When a reply is lost the application restarts the helper and sends
// the request again; the results of the last decrypts are therefore kept with
// the state, by local device and envelope id, and a request for an envelope
// that was decrypted already gets the same plaintext again.

const fs = require('fs');
const path = require('path');
const os = require('os');
const crypto = require('crypto');
const readline = require('readline');
const signal = require('@signalapp/libsignal-client');

const STORAGE_PROTOCOL = 2;
const STORAGE_BACKEND = 'linux-key-file';
const SCHEMA_VERSION = 1;
const SEAL_CONTEXT = Buffer.from('oskel-bridge-helper-state-v1');
const FINGERPRINT_ITERATIONS = 5200;
const FINGERPRINT_VERSION = 2;
const MAX_ONE_TIME_PRE_KEYS = 1000;
const MAX_KEY_BYTES = 1024;
const MAX_ENTRIES = 16384;
const MAX_KEY_ID = 0xffffff;
const MAX_RECENT_DECRYPTS = 256;
// Device ids of the application's addresses (1 to 2^31 - 1). libsignal's own
// device ids stop at 127, so every address goes into libsignal as one name
// that holds both the device id and the user id, with one fixed libsignal
// device id, the same way on every profile.
const MAX_DEVICE_ID = 2147483647;
const LIBSIGNAL_DEVICE_ID = 1;

const INTEGER_FIELDS = ['registrationId', 'nextPreKeyId', 'nextSignedPreKeyId', 'nextKyberPreKeyId'];
const TEXT_FIELDS = ['identityKeyPair', 'identityGenerationId'];
const RECORD_FIELDS = ['remoteIdentities', 'sessions', 'oneTimePreKeyRecords', 'signedPreKeyRecords', 'kyberPreKeyRecords'];
const REQUIRED_FIELDS = ['identityKeyPair', 'registrationId', 'nextPreKeyId', 'nextSignedPreKeyId', 'nextKyberPreKeyId'];

function log(event, category) {
  process.stderr.write(`[OskelBridgeHelper] ${event} category=${category}\n`);
}

class HelperError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}
const invalid = (message) => new HelperError('oskel_invalid_argument', message);

// ---------------------------------------------------------------- storage

function stateDirectory() {
  const base = (process.env.XDG_DATA_HOME || '').trim() || path.join(os.homedir(), '.local', 'share');
  return path.join(base, 'oskel-bridge-helper');
}

function checkPrivateFile(file) {
  const info = fs.lstatSync(file);
  if (!info.isFile()) throw new Error('not a plain file');
  if (typeof process.getuid === 'function' && info.uid !== process.getuid()) throw new Error('wrong owner');
  if ((info.mode & 0o077) !== 0) throw new Error('readable by others');
}

function writeFileDurably(file, bytes) {
  const temp = `${file}.${process.pid}.tmp`;
  const fd = fs.openSync(temp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL, 0o600);
  try {
    fs.writeSync(fd, bytes);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temp, file);
  const dirFd = fs.openSync(path.dirname(file), 'r');
  try {
    fs.fsyncSync(dirFd);
  } finally {
    fs.closeSync(dirFd);
  }
}

// The state file is sealed with AES-256-GCM under a 32-byte key kept in a
// 0600 file of the user's own data directory (owner and mode checked).
class SealedStateFile {
  constructor(directory) {
    this.directory = directory;
    this.keyFile = path.join(directory, 'state.key');
    this.stateFile = path.join(directory, 'state.sealed');
  }

  key() {
    fs.mkdirSync(this.directory, { recursive: true, mode: 0o700 });
    if (!fs.existsSync(this.keyFile)) writeFileDurably(this.keyFile, crypto.randomBytes(32));
    checkPrivateFile(this.keyFile);
    const key = fs.readFileSync(this.keyFile);
    if (key.length !== 32) throw new Error('key file has the wrong length');
    return key;
  }

  load() {
    const key = this.key();
    if (!fs.existsSync(this.stateFile)) return { values: {}, recentDecrypts: new Map() };
    checkPrivateFile(this.stateFile);
    const sealed = fs.readFileSync(this.stateFile);
    if (sealed.length < 28) throw new Error('state file is truncated');
    const decipher = crypto.createDecipheriv('aes-256-gcm', key, sealed.subarray(0, 12));
    decipher.setAAD(SEAL_CONTEXT);
    decipher.setAuthTag(sealed.subarray(sealed.length - 16));
    const clear = Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]);
    const { recentDecrypts, ...document } = JSON.parse(clear.toString('utf8'));
    clear.fill(0);
    validateState(document);
    return { values: document.values, recentDecrypts: readRecentDecrypts(recentDecrypts) };
  }

  save(values, recentDecrypts) {
    const key = this.key();
    const nonce = crypto.randomBytes(12);
    const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
    cipher.setAAD(SEAL_CONTEXT);
    const document = { schemaVersion: SCHEMA_VERSION, values, recentDecrypts: [...recentDecrypts] };
    const clear = Buffer.from(JSON.stringify(document), 'utf8');
    const body = Buffer.concat([cipher.update(clear), cipher.final()]);
    clear.fill(0);
    writeFileDurably(this.stateFile, Buffer.concat([nonce, body, cipher.getAuthTag()]));
  }

  wipe() {
    for (const file of [this.stateFile, this.keyFile]) {
      if (fs.existsSync(file)) fs.unlinkSync(file);
    }
  }
}

// The remembered decrypt results, oldest first, as [key, {digest, plaintextB64}]
// pairs; anything else is dropped.
function readRecentDecrypts(list) {
  const recent = new Map();
  if (!Array.isArray(list)) return recent;
  for (const entry of list.slice(-MAX_RECENT_DECRYPTS)) {
    if (Array.isArray(entry) && entry.length === 2 && typeof entry[0] === 'string' && isPlainObject(entry[1])
        && typeof entry[1].digest === 'string' && typeof entry[1].plaintextB64 === 'string') {
      recent.set(entry[0], { digest: entry[1].digest, plaintextB64: entry[1].plaintextB64 });
    }
  }
  return recent;
}

// ---------------------------------------------------------------- exported form

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function isNonEmptyBase64(text) {
  if (typeof text !== 'string' || text.length === 0 || text.length % 4 !== 0) return false;
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return false;
  return Buffer.from(text, 'base64').toString('base64') === text;
}

function splitStateKey(key) {
  const fieldAt = key.lastIndexOf(':');
  const deviceAt = key.lastIndexOf('::', fieldAt - 1);
  if (fieldAt < 0 || deviceAt < 0 || deviceAt + 2 > fieldAt) return null;
  const deviceText = key.slice(deviceAt + 2, fieldAt);
  if (!/^[1-9][0-9]*$/.test(deviceText)) return null;
  return { owner: key.slice(0, fieldAt), field: key.slice(fieldAt + 1) };
}

// Throws oskel_invalid_argument unless `document` is a state that can be imported.
function validateState(document) {
  if (!isPlainObject(document) || document.schemaVersion !== SCHEMA_VERSION || !isPlainObject(document.values)) {
    throw invalid('State must be {"schemaVersion":1,"values":{...}}');
  }
  const keys = Object.keys(document);
  if (keys.length !== 2) throw invalid('State has unknown members');
  const entries = Object.entries(document.values);
  if (entries.length > MAX_ENTRIES) throw invalid('State holds too many values');
  const owners = new Map();
  for (const [key, value] of entries) {
    if (Buffer.byteLength(key, 'utf8') > MAX_KEY_BYTES) throw invalid('State key is too long');
    const parts = splitStateKey(key);
    if (!parts) throw invalid('State key is malformed');
    const fields = owners.get(parts.owner) || new Set();
    owners.set(parts.owner, fields);
    fields.add(parts.field);
    if (TEXT_FIELDS.includes(parts.field)) {
      if (!isNonEmptyBase64(value)) throw invalid('State value is not base64');
      if (parts.field === 'identityGenerationId' && Buffer.from(value, 'base64').length !== 32) {
        throw invalid('Identity generation id must be 32 bytes');
      }
      if (parts.field === 'identityKeyPair') {
        try {
          signal.IdentityKeyPair.deserialize(Buffer.from(value, 'base64'));
        } catch (_) {
          throw invalid('Identity key pair does not parse');
        }
      }
    } else if (INTEGER_FIELDS.includes(parts.field)) {
      if (!Number.isSafeInteger(value) || value < 1) throw invalid('State counter must be an integer of at least 1');
    } else if (RECORD_FIELDS.includes(parts.field)) {
      if (!isPlainObject(value)) throw invalid('State records must be an object');
      const records = Object.entries(value);
      if (records.length > MAX_ENTRIES) throw invalid('State records hold too many entries');
      for (const [recordKey, record] of records) {
        if (Buffer.byteLength(recordKey, 'utf8') > MAX_KEY_BYTES) throw invalid('State key is too long');
        if (!isNonEmptyBase64(record)) throw invalid('State record is not base64');
      }
    } else {
      throw invalid('State holds an unknown field');
    }
  }
  if (entries.length > 0 && ![...owners.values()].some((f) => f.has('identityKeyPair'))) {
    throw invalid('State holds no identity');
  }
  for (const fields of owners.values()) {
    if (!REQUIRED_FIELDS.every((f) => fields.has(f))) throw invalid('State device is incomplete');
  }
}

// ---------------------------------------------------------------- arguments

function requireObject(value, name) {
  if (!isPlainObject(value)) throw invalid(`${name} must be an object`);
  return value;
}

function requireText(object, key) {
  const value = object[key];
  if (typeof value !== 'string') throw invalid(`${key} must be text`);
  return value;
}

function requireInteger(object, key, min, max) {
  const value = object[key];
  if (!Number.isSafeInteger(value) || value < min || value > max) throw invalid(`${key} is out of range`);
  return value;
}

function requireUserId(object, key) {
  const userId = requireText(object, key);
  if (userId.trim() === '' || userId !== userId.trim()) throw invalid(`${key} must be a trimmed, non-blank id`);
  return userId;
}

function readAddress(value, name) {
  const object = requireObject(value, name);
  return { userId: requireUserId(object, 'userId'), deviceId: requireInteger(object, 'deviceId', 1, MAX_DEVICE_ID) };
}

function readBytes(value, name) {
  if (!Array.isArray(value) || !value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
    throw invalid(`${name} must be a list of byte values`);
  }
  return Buffer.from(value);
}

function readBase64(object, key) {
  const text = requireText(object, key);
  if (!isNonEmptyBase64(text)) throw invalid(`${key} must be base64`);
  return Buffer.from(text, 'base64');
}

function parse(what, fn) {
  try {
    return fn();
  } catch (_) {
    throw invalid(`${what} does not parse`);
  }
}

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const ownerKey = (address) => `${address.userId}::${address.deviceId}`;
const remoteKey = (protocolAddress) => `${protocolAddress.name()}::${protocolAddress.deviceId()}`;

// ---------------------------------------------------------------- the engine

class Engine {
  constructor(storage) {
    this.storage = storage;
    const loaded = storage.load();
    this.values = loaded.values;
    this.recentDecrypts = loaded.recentDecrypts;
    // Changed in memory since the last write; the group's end writes it.
    this.dirty = false;
  }

  // Marks the state changed: it is written before any reply of the group.
  commit() {
    this.dirty = true;
  }

  // Writes the state when it changed since the last write.
  flush() {
    if (!this.dirty) return;
    this.storage.save(this.values, this.recentDecrypts);
    this.dirty = false;
  }

  // A copy that shares nothing that a request changes: the values are texts,
  // numbers and one level of records of texts.
  snapshot() {
    const values = {};
    for (const [key, value] of Object.entries(this.values)) values[key] = isPlainObject(value) ? { ...value } : value;
    return { values, recentDecrypts: new Map(this.recentDecrypts), dirty: this.dirty };
  }

  restore(saved) {
    this.values = saved.values;
    this.recentDecrypts = saved.recentDecrypts;
    this.dirty = saved.dirty;
  }

  // The plaintext already given for this envelope of this local device, when
  // the envelope is the same (source and ciphertext); otherwise null.
  recentDecrypt(key, digest) {
    const entry = this.recentDecrypts.get(key);
    return entry && entry.digest === digest ? Buffer.from(entry.plaintextB64, 'base64') : null;
  }

  rememberDecrypt(key, digest, plaintext) {
    this.recentDecrypts.delete(key);
    this.recentDecrypts.set(key, { digest, plaintextB64: b64(plaintext) });
    while (this.recentDecrypts.size > MAX_RECENT_DECRYPTS) {
      this.recentDecrypts.delete(this.recentDecrypts.keys().next().value);
    }
  }

  field(owner, name) {
    return this.values[`${owner}:${name}`];
  }

  setField(owner, name, value) {
    this.values[`${owner}:${name}`] = value;
  }

  records(owner, name) {
    const key = `${owner}:${name}`;
    if (!isPlainObject(this.values[key])) this.values[key] = {};
    return this.values[key];
  }

  nextId(owner, name) {
    const id = this.field(owner, name);
    this.setField(owner, name, id >= MAX_KEY_ID ? 1 : id + 1);
    return id;
  }

  identity(address, create) {
    const owner = ownerKey(address);
    if (this.field(owner, 'identityKeyPair') === undefined) {
      if (!create) throw new HelperError('oskel_no_identity', 'No identity for this local device');
      this.setField(owner, 'identityKeyPair', b64(signal.IdentityKeyPair.generate().serialize()));
      this.setField(owner, 'identityGenerationId', b64(crypto.randomBytes(32)));
      this.setField(owner, 'registrationId', 1 + crypto.randomInt(16380));
      for (const name of ['nextPreKeyId', 'nextSignedPreKeyId', 'nextKyberPreKeyId']) this.setField(owner, name, 1);
      for (const name of RECORD_FIELDS) this.records(owner, name);
      this.commit();
      log('Identity created', 'identity');
    }
    return {
      owner,
      keyPair: signal.IdentityKeyPair.deserialize(Buffer.from(this.field(owner, 'identityKeyPair'), 'base64')),
      registrationId: this.field(owner, 'registrationId'),
    };
  }

  identityJson(address, identity) {
    return {
      address: { userId: address.userId, deviceId: address.deviceId },
      registrationId: identity.registrationId,
      identityPublicKeyB64: b64(identity.keyPair.publicKey.serialize()),
    };
  }

  stores(address) {
    const engine = this;
    const identity = this.identity(address, false);
    const owner = identity.owner;
    const sessions = this.records(owner, 'sessions');
    const remotes = this.records(owner, 'remoteIdentities');
    const oneTime = this.records(owner, 'oneTimePreKeyRecords');
    const signed = this.records(owner, 'signedPreKeyRecords');
    const kyber = this.records(owner, 'kyberPreKeyRecords');
    const missingKey = (what, id) => new HelperError('oskel_invalid_key_id', `Unknown ${what} ${id}`);

    class Sessions extends signal.SessionStore {
      async saveSession(name, record) { sessions[remoteKey(name)] = b64(record.serialize()); }
      async getSession(name) {
        const stored = sessions[remoteKey(name)];
        return stored ? signal.SessionRecord.deserialize(Buffer.from(stored, 'base64')) : null;
      }
      async getExistingSessions(names) { return Promise.all(names.map((n) => this.getSession(n))); }
    }
    class Identities extends signal.IdentityKeyStore {
      async getIdentityKey() { return identity.keyPair.privateKey; }
      async getLocalRegistrationId() { return identity.registrationId; }
      async saveIdentity(name, key) {
        const previous = remotes[remoteKey(name)];
        remotes[remoteKey(name)] = b64(key.serialize());
        return previous && previous !== b64(key.serialize())
          ? signal.IdentityChange.ReplacedExisting : signal.IdentityChange.NewOrUnchanged;
      }
      async isTrustedIdentity(name, key) {
        const pinned = remotes[remoteKey(name)];
        return pinned === undefined || pinned === b64(key.serialize());
      }
      async getIdentity(name) {
        const stored = remotes[remoteKey(name)];
        return stored ? signal.PublicKey.deserialize(Buffer.from(stored, 'base64')) : null;
      }
    }
    class PreKeys extends signal.PreKeyStore {
      async savePreKey(id, record) { oneTime[String(id)] = b64(record.serialize()); }
      async getPreKey(id) {
        if (!oneTime[String(id)]) throw missingKey('pre-key', id);
        return signal.PreKeyRecord.deserialize(Buffer.from(oneTime[String(id)], 'base64'));
      }
      async removePreKey(id) { delete oneTime[String(id)]; }
    }
    class SignedPreKeys extends signal.SignedPreKeyStore {
      async saveSignedPreKey(id, record) { signed[String(id)] = b64(record.serialize()); }
      async getSignedPreKey(id) {
        if (!signed[String(id)]) throw missingKey('signed pre-key', id);
        return signal.SignedPreKeyRecord.deserialize(Buffer.from(signed[String(id)], 'base64'));
      }
    }
    // Post-quantum pre-keys are last-resort keys: they stay, and each base key
    // may be used with one of them only once.
    class KyberPreKeys extends signal.KyberPreKeyStore {
      async saveKyberPreKey(id, record) { kyber[String(id)] = b64(record.serialize()); }
      async getKyberPreKey(id) {
        if (!kyber[String(id)]) throw missingKey('post-quantum pre-key', id);
        return signal.KyberPreKeyRecord.deserialize(Buffer.from(kyber[String(id)], 'base64'));
      }
      async markKyberPreKeyUsed(id, signedId, baseKey) {
        const marker = `used.${id}.${signedId}.${b64(baseKey.serialize())}`;
        if (kyber[marker]) throw new HelperError('oskel_reused_base_key', 'Base key was used before');
        kyber[marker] = b64(Buffer.from([1]));
      }
    }
    return {
      identity,
      sessions: new Sessions(),
      identities: new Identities(),
      preKeys: new PreKeys(),
      signedPreKeys: new SignedPreKeys(),
      kyberPreKeys: new KyberPreKeys(),
      engine,
    };
  }

  // Runs `work` on the state; the change is kept (and written with the
  // group) only when `work` succeeds, and undone otherwise.
  async transaction(work) {
    const saved = this.snapshot();
    try {
      const result = await work();
      this.commit();
      return result;
    } catch (error) {
      this.restore(saved);
      throw error;
    }
  }
}

// The device id comes first and holds no ':', so the name is unambiguous.
function protocolAddress(address) {
  const name = `oskel:${address.deviceId}:${address.userId}`;
  return parse('address', () => signal.ProtocolAddress.new(name, LIBSIGNAL_DEVICE_ID));
}

function fromLibsignal(error) {
  if (error instanceof HelperError) return error;
  const text = String((error && error.message) || '');
  if (error && error.code === signal.ErrorCode.UntrustedIdentity) {
    return new HelperError('oskel_untrusted_identity', 'The peer identity is not the trusted one');
  }
  if (error && error.code === signal.ErrorCode.DuplicatedMessage) {
    return new HelperError('oskel_duplicate_message', 'The message was decrypted before');
  }
  if (/session.*not found|no session/i.test(text)) return new HelperError('oskel_no_session', 'No session with this device');
  if (/unknown (signed |post-quantum )?pre-key|invalid .*pre ?key id|prekey id|key id/i.test(text)) return new HelperError('oskel_invalid_key_id', 'Unknown pre-key id');
  if (/base key/i.test(text)) return new HelperError('oskel_reused_base_key', 'Base key was used before');
  if (/signature/i.test(text)) return new HelperError('oskel_invalid_signature', 'A pre-key signature does not verify');
  return new HelperError('oskel_protocol_error', 'The Signal protocol operation failed');
}

const methods = {
  async storageCapabilities() {
    return { protocol: STORAGE_PROTOCOL, backend: STORAGE_BACKEND };
  },

  async getOrCreateIdentity(engine, args) {
    const address = readAddress(args, 'args');
    return engine.identityJson(address, engine.identity(address, true));
  },

  async generatePreKeyUpload(engine, args) {
    const address = readAddress(args, 'args');
    const count = requireInteger(args, 'oneTimePreKeyCount', 0, MAX_ONE_TIME_PRE_KEYS);
    const identity = engine.identity(address, true);
    return engine.transaction(async () => {
      const owner = identity.owner;
      const now = Date.now();
      const privateKey = identity.keyPair.privateKey;
      const signedId = engine.nextId(owner, 'nextSignedPreKeyId');
      const signedKey = signal.PrivateKey.generate();
      const signedSignature = privateKey.sign(signedKey.getPublicKey().serialize());
      const signedRecord = signal.SignedPreKeyRecord.new(signedId, now, signedKey.getPublicKey(), signedKey, signedSignature);
      engine.records(owner, 'signedPreKeyRecords')[String(signedId)] = b64(signedRecord.serialize());
      const kyberId = engine.nextId(owner, 'nextKyberPreKeyId');
      const kyberPair = signal.KEMKeyPair.generate();
      const kyberSignature = privateKey.sign(kyberPair.getPublicKey().serialize());
      const kyberRecord = signal.KyberPreKeyRecord.new(kyberId, now, kyberPair, kyberSignature);
      engine.records(owner, 'kyberPreKeyRecords')[String(kyberId)] = b64(kyberRecord.serialize());
      const oneTimePreKeys = [];
      for (let i = 0; i < count; i += 1) {
        const id = engine.nextId(owner, 'nextPreKeyId');
        const key = signal.PrivateKey.generate();
        engine.records(owner, 'oneTimePreKeyRecords')[String(id)] = b64(signal.PreKeyRecord.new(id, key.getPublicKey(), key).serialize());
        oneTimePreKeys.push({ keyId: id, publicKeyB64: b64(key.getPublicKey().serialize()) });
      }
      log('Pre-keys generated', 'prekeys');
      return {
        identity: engine.identityJson(address, identity),
        signedPreKey: { keyId: signedId, publicKeyB64: b64(signedKey.getPublicKey().serialize()), signatureB64: b64(signedSignature), generatedAtMs: now },
        kyberPreKey: { keyId: kyberId, publicKeyB64: b64(kyberPair.getPublicKey().serialize()), signatureB64: b64(kyberSignature), generatedAtMs: now },
        oneTimePreKeys,
      };
    });
  },

  async processPreKeyBundle(engine, args) {
    const local = readAddress(args.localAddress, 'localAddress');
    const bundleJson = requireObject(args.bundle, 'bundle');
    const remote = readAddress(bundleJson.address, 'bundle.address');
    const signedJson = requireObject(bundleJson.signedPreKey, 'signedPreKey');
    const kyberJson = requireObject(bundleJson.kyberPreKey, 'kyberPreKey');
    const oneTimeJson = bundleJson.oneTimePreKey == null ? null : requireObject(bundleJson.oneTimePreKey, 'oneTimePreKey');
    const bundle = parse('bundle', () => signal.PreKeyBundle.new(
      requireInteger(bundleJson, 'registrationId', 1, 0x3fff),
      LIBSIGNAL_DEVICE_ID,
      oneTimeJson ? requireInteger(oneTimeJson, 'keyId', 0, MAX_KEY_ID) : null,
      oneTimeJson ? signal.PublicKey.deserialize(readBase64(oneTimeJson, 'publicKeyB64')) : null,
      requireInteger(signedJson, 'keyId', 0, MAX_KEY_ID),
      signal.PublicKey.deserialize(readBase64(signedJson, 'publicKeyB64')),
      readBase64(signedJson, 'signatureB64'),
      signal.PublicKey.deserialize(readBase64(bundleJson, 'identityPublicKeyB64')),
      requireInteger(kyberJson, 'keyId', 0, MAX_KEY_ID),
      signal.KEMPublicKey.deserialize(readBase64(kyberJson, 'publicKeyB64')),
      readBase64(kyberJson, 'signatureB64')));
    return engine.transaction(async () => {
      const stores = engine.stores(local);
      try {
        await signal.processPreKeyBundle(bundle, protocolAddress(remote), protocolAddress(local), stores.sessions, stores.identities);
      } catch (error) {
        throw fromLibsignal(error);
      }
      log('Session created', 'session');
      return null;
    });
  },

  async encrypt(engine, args) {
    const local = readAddress(args.localAddress, 'localAddress');
    const destination = readAddress(args.destination, 'destination');
    const plaintext = readBytes(args.plaintext, 'plaintext');
    return engine.transaction(async () => {
      const stores = engine.stores(local);
      const remote = protocolAddress(destination);
      const session = await stores.sessions.getSession(remote);
      if (!session || !session.hasCurrentState()) throw new HelperError('oskel_no_session', 'No session with this device');
      let message;
      try {
        message = await signal.signalEncrypt(plaintext, remote, protocolAddress(local), stores.sessions, stores.identities);
      } catch (error) {
        throw fromLibsignal(error);
      }
      const type = message.type() === signal.CiphertextMessageType.PreKey ? 'prekey' : 'whisper';
      return { messageType: type, ciphertextB64: b64(message.serialize()) };
    });
  },

  async decrypt(engine, args) {
    const local = readAddress(args.localAddress, 'localAddress');
    const envelope = requireObject(args.envelope, 'envelope');
    const source = readAddress(envelope.source, 'envelope.source');
    const ciphertext = requireObject(envelope.ciphertext, 'envelope.ciphertext');
    const type = requireText(ciphertext, 'messageType').toLowerCase();
    const body = readBase64(ciphertext, 'ciphertextB64');
    const envelopeId = typeof envelope.envelopeId === 'string' ? envelope.envelopeId : '';
    const recentKey = JSON.stringify([ownerKey(local), envelopeId]);
    const digest = crypto.createHash('sha256')
      .update(JSON.stringify([source.userId, source.deviceId, type, b64(body)])).digest('base64');
    if (envelopeId !== '') {
      const again = engine.recentDecrypt(recentKey, digest);
      if (again) return Array.from(again);
    }
    return engine.transaction(async () => {
      const stores = engine.stores(local);
      const remote = protocolAddress(source);
      let plaintext;
      try {
        if (type === 'prekey') {
          const message = parse('ciphertext', () => signal.PreKeySignalMessage.deserialize(body));
          plaintext = await signal.signalDecryptPreKey(message, remote, protocolAddress(local), stores.sessions,
            stores.identities, stores.preKeys, stores.signedPreKeys, stores.kyberPreKeys);
        } else if (type === 'whisper' || type === 'signal') {
          const message = parse('ciphertext', () => signal.SignalMessage.deserialize(body));
          const session = await stores.sessions.getSession(remote);
          if (!session) throw new HelperError('oskel_no_session', 'No session with this device');
          plaintext = await signal.signalDecrypt(message, remote, protocolAddress(local), stores.sessions, stores.identities);
        } else {
          throw invalid('Unknown ciphertext type');
        }
      } catch (error) {
        throw fromLibsignal(error);
      }
      if (envelopeId !== '') engine.rememberDecrypt(recentKey, digest, plaintext);
      return Array.from(plaintext);
    });
  },

  async generateFingerprint(engine, args) {
    const local = readAddress(args.localAddress, 'localAddress');
    const remoteJson = requireObject(args.remoteIdentity, 'remoteIdentity');
    const remote = readAddress(remoteJson.address, 'remoteIdentity.address');
    const remoteKey = parse('identity key', () => signal.PublicKey.deserialize(readBase64(remoteJson, 'identityPublicKeyB64')));
    const identity = engine.identity(local, false);
    const fingerprint = signal.Fingerprint.new(FINGERPRINT_ITERATIONS, FINGERPRINT_VERSION,
      Buffer.from(local.userId, 'utf8'), identity.keyPair.publicKey, Buffer.from(remote.userId, 'utf8'), remoteKey);
    return {
      displayable: fingerprint.displayableFingerprint().toString(),
      scannableFingerprintB64: b64(fingerprint.scannableFingerprint().toBuffer()),
    };
  },

  async requireRemoteIdentity(engine, args) {
    const local = readAddress(args.localAddress, 'localAddress');
    const remote = readAddress(args.remoteAddress, 'remoteAddress');
    const key = parse('identity key', () => signal.PublicKey.deserialize(readBase64(args, 'identityPublicKeyB64')));
    return engine.transaction(async () => {
      const stores = engine.stores(local);
      engine.records(stores.identity.owner, 'remoteIdentities')[remoteKey(protocolAddress(remote))] = b64(key.serialize());
      return null;
    });
  },

  async archiveSession(engine, args) {
    const local = readAddress(args.localAddress, 'localAddress');
    const remote = protocolAddress(readAddress(args.remoteAddress, 'remoteAddress'));
    return engine.transaction(async () => {
      const stores = engine.stores(local);
      const session = await stores.sessions.getSession(remote);
      if (session) {
        session.archiveCurrentState();
        await stores.sessions.saveSession(remote, session);
      }
      return null;
    });
  },

  async createIdentityBootstrapProof(engine, args) {
    const address = readAddress(args, 'args');
    requireText(args, 'serverPublicKeyB64');
    const transcript = readBytes(args.transcript, 'transcript');
    const identity = engine.identity(address, false);
    return b64(identity.keyPair.privateKey.sign(transcript));
  },

  async exportState(engine) {
    return { schemaVersion: SCHEMA_VERSION, values: engine.values };
  },

  async validateImportState(engine, args) {
    validateState(args.state);
    return null;
  },

  async importState(engine, args) {
    validateState(args.state);
    engine.values = JSON.parse(JSON.stringify(args.state.values));
    engine.recentDecrypts = new Map();
    engine.commit();
    log('State imported', 'state');
    return null;
  },

  async reset(engine) {
    engine.storage.wipe();
    engine.values = {};
    engine.recentDecrypts = new Map();
    engine.dirty = false;
    log('State wiped', 'state');
    return null;
  },
};

// ---------------------------------------------------------------- the loop

function errorReply(id, method, error) {
  const helperError = error instanceof HelperError ? error : fromLibsignal(error);
  log(`Request failed method=${String(method).replace(/[^A-Za-z]/g, '_').slice(0, 40)}`, helperError.code);
  return { id, error: { code: helperError.code, message: helperError.message } };
}

// Tests only: OSKEL_HELPER_TEST_KILL names a file holding "before-write" or
// "after-write"; the first group of two or more requests that finds it
// removes it and kills this process at that point, before any reply of the
// group has left.
function killPointFor(group) {
  const file = process.env.OSKEL_HELPER_TEST_KILL;
  if (!file || group.length < 2) return null;
  try {
    const point = fs.readFileSync(file, 'utf8').trim();
    fs.unlinkSync(file);
    return point;
  } catch (_) {
    return null;
  }
}

// Applies one request in memory; its reply, or null for a line that is not
// a request.
async function apply(engine, storageError, line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch (_) {
    log('Request is not JSON', 'protocol');
    return null;
  }
  if (!isPlainObject(request) || typeof request.id !== 'string') {
    log('Request has no id', 'protocol');
    return null;
  }
  const id = request.id;
  const method = Object.prototype.hasOwnProperty.call(methods, request.method) ? methods[request.method] : null;
  try {
    if (!method) throw new HelperError('oskel_unknown_method', 'Unknown method');
    if (storageError) throw new HelperError('oskel_storage_unavailable', 'Protected state could not be opened');
    const args = requireObject(request.args === undefined ? {} : request.args, 'args');
    return { id, result: await method(engine, args) };
  } catch (error) {
    return errorReply(id, request.method, error);
  }
}

// One group: the requests in order in memory, one write of the state, then
// the replies in order. When the write fails, the state goes back to what is
// on disk and every request from the first that changed it on is answered
// with the failure.
async function runGroup(engine, storageError, group) {
  const durable = engine ? engine.snapshot() : null;
  const replies = [];
  let firstChange = -1;
  for (const line of group) {
    const message = await apply(engine, storageError, line);
    if (message === null) continue;
    if (engine && engine.dirty && firstChange < 0) firstChange = replies.length;
    replies.push(message);
  }
  const killPoint = killPointFor(group);
  if (killPoint === 'before-write') process.kill(process.pid, 'SIGKILL');
  if (engine) {
    try {
      engine.flush();
    } catch (error) {
      engine.restore(durable);
      engine.dirty = false;
      for (let i = Math.max(firstChange, 0); i < replies.length; i += 1) {
        replies[i] = errorReply(replies[i].id, 'commit', error);
      }
    }
  }
  if (killPoint === 'after-write') process.kill(process.pid, 'SIGKILL');
  if (replies.length > 0) process.stdout.write(replies.map((m) => `${JSON.stringify(m)}\n`).join(''));
}

async function main() {
  let engine = null;
  let storageError = null;
  try {
    engine = new Engine(new SealedStateFile(stateDirectory()));
  } catch (error) {
    storageError = error;
    log('Protected state could not be opened', 'storage');
  }

  // Lines are queued as they come; whatever waits when a group starts is
  // that group.
  const waiting = [];
  let wake = null;
  let ended = false;
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    if (line.trim() === '') return;
    waiting.push(line);
    if (wake) wake();
  });
  lines.on('close', () => {
    ended = true;
    if (wake) wake();
  });
  for (;;) {
    if (waiting.length === 0) {
      if (ended) break;
      await new Promise((resolve) => { wake = resolve; });
      wake = null;
      continue;
    }
    await runGroup(engine, storageError, waiting.splice(0));
  }
}

main().catch(() => {
  log('Helper stopped', 'fatal');
  process.exit(1);
});
