'use strict';
// The plain in-memory model of the stress run: what one writer's subtree holds at the service,
// and a seeded random source. Paths are relative to the repository ("w3/d5/f7.txt").
//
// The service stores files and links only; a directory exists there while something lies below
// it. Locally a directory may also exist with nothing below it (made by mkdir, or left behind when
// its last entry went), and such a directory lives only in local storage, which a reset of the
// repository's local state drops. So the model knows two kinds of directory:
//   sure:  something of the model lies below it, so it is at the service and always resolves;
//   maybe: made or left locally with nothing below it; it may have vanished in a reset.
// Names are never used twice, so a directory the model forgot (one that a reset dropped) can
// never collide with a later name.

const path = require('node:path').posix;

// mulberry32: small, fast and good enough to pick operations.
class Rng {
  constructor(seed) {
    this.state = seed >>> 0;
  }

  next() {
    this.state = (this.state + 0x6d2b79f5) >>> 0;
    let t = this.state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }

  int(n) {
    return Math.floor(this.next() * n);
  }

  chance(p) {
    return this.next() < p;
  }

  pick(items) {
    return items[this.int(items.length)];
  }

  // One key of `weights` ({name: weight}), with probability proportional to its weight.
  weighted(weights) {
    const entries = Object.entries(weights).filter(([, w]) => w > 0);
    let r = this.next() * entries.reduce((sum, [, w]) => sum + w, 0);
    for (const [name, w] of entries) {
      r -= w;
      if (r < 0) return name;
    }
    return entries[entries.length - 1][0];
  }

  // Content of a random size, mostly small, now and then large; text or arbitrary bytes.
  content() {
    const roll = this.next();
    const size = roll < 0.7 ? 1 + this.int(64) : roll < 0.95 ? 64 + this.int(4096) : 4096 + this.int(96 * 1024);
    if (this.chance(0.6)) {
      const words = ['alpha', 'beta', 'gamma', 'ü', 'ß', '€', '—', '漢字', ' ', '\n', 'tulv', '0'];
      let text = '';
      while (Buffer.byteLength(text) < size) text += this.pick(words);
      return Buffer.from(text);
    }
    const bytes = Buffer.alloc(size);
    for (let i = 0; i < size; i++) bytes[i] = this.int(256);
    return bytes;
  }
}

function isUnder(p, dir) {
  return p.startsWith(`${dir}/`);
}

class WriterModel {
  constructor(root) {
    this.root = root;
    // path -> { kind: 'file', data: Buffer } | { kind: 'link', target: string }
    this.entries = new Map();
    this.maybeDirs = new Set();
    this.counter = 0;
  }

  fresh(prefix) {
    this.counter += 1;
    const n = this.counter;
    // Now and then a name with a space or letters beyond ASCII.
    const styles = [`${prefix}${n}`, `${prefix}${n}.txt`, `${prefix} ${n} é`, `${prefix}${n}.bin`];
    return prefix === 'f' ? styles[n % styles.length] : n % 5 === 0 ? `${prefix} ${n}` : `${prefix}${n}`;
  }

  // Directories at the service: the root and every ancestor of an entry inside the root.
  sureDirs() {
    const dirs = new Set([this.root]);
    for (const p of this.entries.keys()) {
      for (let d = path.dirname(p); d !== this.root && isUnder(d, this.root); d = path.dirname(d)) {
        dirs.add(d);
      }
    }
    return dirs;
  }

  // Drops maybe-directories that became sure, so each directory is in exactly one set.
  normalise() {
    const sure = this.sureDirs();
    for (const d of this.maybeDirs) if (sure.has(d)) this.maybeDirs.delete(d);
  }

  files() {
    return [...this.entries].filter(([, e]) => e.kind === 'file').map(([p]) => p);
  }

  links() {
    return [...this.entries].filter(([, e]) => e.kind === 'link').map(([p]) => p);
  }

  setFile(p, data) {
    this.entries.set(p, { kind: 'file', data: Buffer.from(data) });
    this.normalise();
  }

  setLink(p, target) {
    this.entries.set(p, { kind: 'link', target });
    this.normalise();
  }

  // Directories made by `mkdir -p dir`: the missing ones become maybe-directories.
  addDirs(dir) {
    const sure = this.sureDirs();
    for (let d = dir; d !== this.root && isUnder(d, this.root); d = path.dirname(d)) {
      if (!sure.has(d)) this.maybeDirs.add(d);
    }
  }

  // The directories that lost their last entry stay behind locally, as maybe-directories.
  leftBehind(before) {
    const after = this.sureDirs();
    for (const d of before) if (!after.has(d)) this.maybeDirs.add(d);
  }

  // Removes an entry or a whole directory (with its maybe-directories).
  remove(p) {
    const before = this.sureDirs();
    this.entries.delete(p);
    for (const k of [...this.entries.keys()]) if (isUnder(k, p)) this.entries.delete(k);
    for (const d of [...this.maybeDirs]) if (d === p || isUnder(d, p)) this.maybeDirs.delete(d);
    before.delete(p);
    for (const d of [...before]) if (isUnder(d, p)) before.delete(d);
    this.leftBehind(before);
  }

  // The service moves what lies below `from`, and the local directories below it move along.
  move(from, to) {
    const before = this.sureDirs();
    const moved = [];
    for (const [k, e] of this.entries) {
      if (k === from) moved.push([to, e]);
      else if (isUnder(k, from)) moved.push([to + k.slice(from.length), e]);
    }
    for (const [k] of [...this.entries]) if (k === from || isUnder(k, from)) this.entries.delete(k);
    for (const d of [...this.maybeDirs]) {
      if (d === from || isUnder(d, from)) {
        this.maybeDirs.delete(d);
        this.maybeDirs.add(to + d.slice(from.length));
      }
    }
    for (const [k, e] of moved) this.entries.set(k, e);
    before.delete(from);
    for (const d of [...before]) if (isUnder(d, from)) before.delete(d);
    this.leftBehind(before);
    this.normalise();
  }

  // A recursive copy makes every directory of the source at the destination, and copies files
  // and links (links as links).
  copyTree(from, to) {
    for (const [k, e] of [...this.entries]) {
      if (isUnder(k, from)) this.entries.set(to + k.slice(from.length), { ...e });
    }
    this.maybeDirs.add(to);
    for (const d of this.dirsUnder(from)) this.maybeDirs.add(to + d.slice(from.length));
    this.normalise();
  }

  // The model's directories strictly below `dir`.
  dirsUnder(dir) {
    return [...this.sureDirs(), ...this.maybeDirs].filter((d) => isUnder(d, dir));
  }

  // Whether anything of the model lies below `dir`.
  holdsAnything(dir) {
    for (const k of this.entries.keys()) if (isUnder(k, dir)) return true;
    return false;
  }

  snapshot() {
    return new Map([...this.entries].map(([k, e]) => [k, { ...e }]));
  }
}

module.exports = { Rng, WriterModel, isUnder };
