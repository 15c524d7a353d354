-- The blob engine's index. Pages are 4 KiB: an object's row holds its path,
-- a few numbers, its type and its meta, while inline bytes live in bodies,
-- which Stat and Scan never read.
create table buckets (
  id integer primary key,
  name text not null unique
) strict;

create table objects (
  bucket integer not null,
  path text not null,
  revision integer not null,
  content integer not null,
  size integer not null,
  etag blob not null,
  type text not null,
  modified integer not null,
  expires integer,
  meta text,
  primary key (bucket, path)
) strict, without rowid;

create index objects_by_expiry on objects (expires, bucket, path) where expires is not null;

create table contents (
  id integer primary key,
  names integer not null,
  size integer not null,
  sha256 blob not null,
  inline integer not null,
  damaged integer not null default 0
) strict;

create index contents_unnamed on contents (id) where names = 0;

create table bodies (
  id integer primary key,
  bytes blob not null
) strict;

create table cleared (
  bucket integer not null,
  prefix text not null,
  revision integer not null,
  primary key (bucket, prefix)
) strict, without rowid;

create table meta (
  name text primary key,
  value integer not null
) strict, without rowid;

insert into meta (name, value) values ('revision', 0), ('ids', 0), ('settled', 0);

create table scrub (
  content integer not null,
  offset integer not null,
  state blob,
  pace integer not null
) strict;

insert into scrub (content, offset, state, pace) values (0, 0, null, 0);
