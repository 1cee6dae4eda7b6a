// Types of the tulvfs module: `TulvFileSystem` and the watcher its `watch()` returns.
//
// Paths are absolute texts with "/" as separator: "/" holds one directory per organisation, an
// organisation one directory per mounted repository, and a repository the tree of its current
// change ("/acme/site/docs/guide.md").
//
// Failures reject the promise (or, for arguments of the wrong JavaScript type, throw at once)
// with an `Error` whose `code` is a Node-API status name: "GenericFailure" for failed operations;
// "InvalidArg" for values the call refuses (a bad limit, time or mode, a bookmark and a change id
// together) and for some arguments of the wrong type; "StringExpected", "NumberExpected",
// "BooleanExpected", "ObjectExpected" and "ArrayExpected" for other wrong types.
//
// `readBytes` resolves to a Node `Buffer`: these types need `@types/node`.

/// <reference types="node" />

/** The configuration object of `new TulvFileSystem(config, logCallback?)`. */
export interface JsTulvFileSystemConfig {
  /** The organisation whose repositories appear under "/{org}". */
  org: string;
  /** Sent as the bearer credential of every request. */
  apiKey: string;
  /** Per-repository settings; may be empty. */
  repos: JsRepoConfig[];
  /**
   * The repositories shown under the organisation: an array of names, or "all". Absent, "all"
   * and an empty array all mount every repository of the organisation.
   */
  mountedRepos?: string[] | 'all';
  cache?: JsCacheConfig;
  /** The REST base address; a trailing "/v1" may be given or left out. */
  apiBaseUrl?: string;
  /** The address of the version-control gRPC service ("https://..." for TLS). */
  vcsUrl?: string;
  telemetry?: JsTelemetryConfig;
}

/**
 * One repository's settings: it starts at a bookmark (the one named, else its default one) or at
 * a change, never both; the constructor refuses a `bookmark` and a `changeId` together.
 */
export type JsRepoConfig = JsRepoConfigAtBookmark | JsRepoConfigAtChange;

/** A repository that starts at a bookmark. */
export interface JsRepoConfigAtBookmark {
  name: string;
  /** Start at this bookmark instead of the repository's default one. */
  bookmark?: string;
  changeId?: undefined;
  /** Refuse every write to this repository. */
  readOnly?: boolean;
}

/** A repository that starts at a change. */
export interface JsRepoConfigAtChange {
  name: string;
  bookmark?: undefined;
  /**
   * Start at this change (32 letters from "k" to "z"), as at a bookmark: the first write forks a
   * new change on top of it, so this one is never written into. `editChange` with the id writes
   * into it.
   */
  changeId: string;
  /** Refuse every write to this repository. */
  readOnly?: boolean;
}

export interface JsCacheConfig {
  /** Keeps the caches (and the local write storage) on disk; without it they live in memory. */
  diskCache?: JsDiskCacheConfig;
}

export interface JsDiskCacheConfig {
  /** The folder of the disk cache. */
  path: string;
  /** The disk budget in bytes (non-negative, finite); absent sizes it automatically. */
  maxSizeBytes?: number;
}

export interface JsTelemetryConfig {
  /**
   * The least level that reaches the log callback; absent means "warn". Matched exactly: another
   * text ("INFO", "verbose") also means "warn" at run time, so these types refuse it.
   */
  logLevel?: 'debug' | 'info' | 'warn' | 'error';
}

/** One log event, handed to the log callback on the JavaScript thread. */
export interface LogRecord {
  level: 'TRACE' | 'DEBUG' | 'INFO' | 'WARN' | 'ERROR';
  /** The module path of the code that logged. */
  target: string;
  /** "" when the event has no message. */
  message: string;
  /** Milliseconds since the Unix epoch, with a fraction. */
  timestamp: number;
  /** The event's named fields, in their declared order. Unsigned values of 2^63 or more come as decimal text. */
  fields: Record<string, number | boolean | string>;
}

/** Called once per forwarded log event; an exception it throws becomes an uncaught exception. */
export type LogCallback = (record: LogRecord) => void;

/** The names `readText`, `writeText` and `appendText` accept, case-sensitive. Absent or null means "utf8". */
export type TextEncoding = 'utf8' | 'utf-8' | 'ascii' | 'latin1' | 'binary' | 'base64' | 'hex';

/** What `stat` and `lstat` resolve to. Exactly one of the three kinds is true. */
export interface FileStats {
  isFile: boolean;
  isDirectory: boolean;
  isSymbolicLink: boolean;
  /** Permission bits only (0o644, 0o755, 0o777), never file-type bits. */
  mode: number;
  /** Size in bytes. */
  size: number;
  /** Modification time in milliseconds since the Unix epoch; 0 for a time before it. */
  mtime: number;
}

/** One element of `readdirWithFileTypes`. */
export interface DirEntry {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
  isSymbolicLink: boolean;
}

/** What `currentChange` resolves to, and one element of `listChanges`. */
export interface ChangeInfo {
  /** The change id: 32 letters from "k" to "z". */
  changeId: string;
  /** The change's commit: 40 lower-case hexadecimal digits. */
  commitOid: string;
}

/** What `newChange` and `editChange` resolve to. */
export interface ChangeOidResult {
  /** The id of the change that now receives writes: 32 letters from "k" to "z" (a change id, not an object id). */
  changeOid: string;
}

/** One changed path, delivered by `TulvFileSystemWatcher.next()`. */
export interface WatchEvent {
  /** "/{org}/{repo}/{path inside the repository}". */
  path: string;
  /** True when anything below `path` may have changed. */
  recursive: boolean;
}

/** What `getMetadata` resolves to: name to text, "org" and "repo" included, in no defined order. */
export type Metadata = Record<string, string>;

/**
 * The input of `setMetadata`: a text sets the entry; null or "" removes it (`getMetadata` then has
 * no such name); undefined leaves the name out of the call. A name must not be empty.
 */
export type MetadataInput = Record<string, string | null | undefined>;

/** The repositories of one organisation as a local, writable file system. */
export declare class TulvFileSystem {
  /**
   * Checks the configuration and builds the file system; no request is made until a repository
   * is first used. Throws on a bad configuration. The log callback does not keep the event loop
   * alive: a process whose other work is done exits, and records still on their way are dropped.
   */
  constructor(config: JsTulvFileSystemConfig, logCallback?: LogCallback | null);

  /**
   * Appends the bytes to the file, creating it (and missing parent directories) when missing, and
   * sends the whole file: every append uploads all of the file's content again.
   * `data` is a Buffer, another typed array or a DataView; the bytes it views are copied at the call.
   */
  appendBytes(path: string, data: ArrayBufferView): Promise<void>;
  /**
   * Appends the text, encoded by `encoding`, to the file, creating it when missing, and sends the
   * whole file: every append uploads all of the file's content again.
   */
  appendText(path: string, text: string, encoding?: TextEncoding | null): Promise<void>;
  /**
   * Sets a file's mode: 0o755 when any execute bit is given, else 0o644; directories keep theirs.
   * Follows links. A mode that is not an integer from 0 to 2^32 - 1 rejects ("InvalidArg").
   */
  chmod(path: string, mode: number): Promise<void>;
  /** Removes every metadata entry of the entry at `path` (following links). */
  clearMetadata(path: string): Promise<void>;
  /** Copies a file (following a final link), or with `recursive` a directory tree, links copied as links. */
  cp(src: string, dest: string, recursive?: boolean | null): Promise<void>;
  /** Creates a bookmark named `name` at the repository's current revision. */
  createBookmark(repo: string, name: string): Promise<void>;
  /** The repository's current change and its commit. */
  currentChange(repo: string): Promise<ChangeInfo>;
  /**
   * Switches the repository to an existing change, named by a bookmark or a change id: exactly
   * one ("InvalidArg" for both, "GenericFailure" for neither).
   */
  editChange(repo: string, bookmark?: string | null, changeId?: string | null): Promise<ChangeOidResult>;
  /** Whether the path resolves (following links); false on any error, never rejects. */
  exists(path: string): Promise<boolean>;
  /** Always a new empty array. */
  getAllPaths(): [];
  /** The metadata of the entry at `path` (following links). */
  getMetadata(path: string): Promise<Metadata>;
  /** Hard links are not supported: always rejects with "'hard links' is not supported". */
  link(existingPath: string, newPath: string): Promise<never>;
  /** The repository's bookmark names. */
  listBookmarks(repo: string): Promise<string[]>;
  /**
   * The changes reachable from the commit of the change receiving the writes (that change and its
   * ancestry, in the service's order), at most `limit` of them (absent: 50; a fraction is cut to a
   * whole number). A limit below 1 (0, 0.5, -0) lists every change; a negative or non-finite one
   * rejects ("InvalidArg").
   */
  listChanges(repo: string, limit?: number | null): Promise<ChangeInfo[]>;
  /** Describes the entry itself; a final symbolic link is not followed. */
  lstat(path: string): Promise<FileStats>;
  /** Makes a directory; with `recursive` also its missing parents, and an existing directory is no error. */
  mkdir(path: string, recursive?: boolean | null): Promise<void>;
  /** Points bookmark `name` at the change `changeId` (32 letters from "k" to "z"). */
  moveBookmark(repo: string, name: string, changeId: string): Promise<void>;
  /** Moves or renames an entry; a final symbolic link is moved as the link. */
  mv(src: string, dest: string): Promise<void>;
  /**
   * Starts a new change on top of a bookmark or a change and makes it receive writes: exactly
   * one of the two ("InvalidArg" for both, "GenericFailure" for neither). The new change holds
   * what that revision holds: bookmark the work so far (`createBookmark`) to carry it over.
   */
  newChange(
    repo: string,
    bookmark?: string | null,
    changeId?: string | null,
    message?: string | null,
  ): Promise<ChangeOidResult>;
  /** The whole file's bytes. */
  readBytes(path: string): Promise<Buffer>;
  /** The whole file decoded by `encoding`; rejects when the bytes do not decode. */
  readText(path: string, encoding?: TextEncoding | null): Promise<string>;
  /** The names in a directory, unsorted, without "." and "..". */
  readdir(path: string): Promise<string[]>;
  /** The entries of a directory with their kinds, unsorted, without "." and "..". */
  readdirWithFileTypes(path: string): Promise<DirEntry[]>;
  /** A symbolic link's target text, unchanged. */
  readlink(path: string): Promise<string>;
  /** The path with every symbolic link, ".", ".." and repeated "/" resolved. */
  realpath(path: string): Promise<string>;
  /** Joins `path` onto `base` and normalises the text; links are not followed, nothing is looked up. */
  resolvePath(base: string, path: string): string;
  /** Removes a file or link; a directory needs `recursive`; `force` ignores a missing path. */
  rm(path: string, recursive?: boolean | null, force?: boolean | null): Promise<void>;
  /** Sets or removes metadata entries of the entry at `path` (following links); "org", "repo" and "" are refused. */
  setMetadata(path: string, metadata: MetadataInput): Promise<void>;
  /** Describes the entry, following symbolic links. */
  stat(path: string): Promise<FileStats>;
  /** Creates a symbolic link at `path` pointing to `target` (at most 4096 bytes, stored unchanged). */
  symlink(target: string, path: string): Promise<void>;
  /** Checks both times (milliseconds since the epoch) and the path; the times are not applied. */
  utimes(path: string, atime: number, mtime: number): Promise<void>;
  /**
   * A new watcher of other writers' snapshots that this instance takes in after this call (one
   * made earlier and taken in later included; one taken in earlier never): only in repositories
   * this instance has used (any call on a path inside one, or a version-control call naming it),
   * and only in the change this instance follows there, which after its first write is the change
   * that write forked. Constructing, watching and waiting reports nothing.
   */
  watch(): TulvFileSystemWatcher;
  /**
   * Replaces the file's content with the bytes (creating it and missing parent directories) and
   * sends it. `data` is a Buffer, another typed array or a DataView; the bytes it views are copied
   * at the call.
   */
  writeBytes(path: string, data: ArrayBufferView): Promise<void>;
  /** Replaces the file's content with the text, encoded by `encoding`, and sends it. */
  writeText(path: string, text: string, encoding?: TextEncoding | null): Promise<void>;
}

/** Changes made by other writers, one path per `next()`. Made only by `TulvFileSystem.watch()`. */
export declare class TulvFileSystemWatcher {
  private constructor();
  /** Marks the watcher closed; every later `next()` resolves to null. */
  close(): Promise<void>;
  /** The next changed path, or null once the watcher is closed or its file system is gone. */
  next(): Promise<WatchEvent | null>;
}
