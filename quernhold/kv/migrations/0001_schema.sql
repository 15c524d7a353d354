-- The key-value engine's file. Pages are 4 KiB: the page size is chosen when
-- the file is created, and at 1 KiB a row with a 256-byte value no longer
-- fits what a page keeps of a row.
create table buckets (
  id integer primary key,
  name text not null unique,
  kind text not null
) strict;

create table cells (
  bucket integer not null,
  path blob not null,
  version integer not null,
  expires integer,
  value any,
  spill integer,
  primary key (bucket, path)
) strict, without rowid;

create index cells_expiry on cells (expires, bucket, path) where expires is not null;

create table spilled (
  id integer primary key,
  value blob not null
) strict;

create table branches (
  bucket integer not null,
  prefix blob not null,
  cleared integer not null,
  primary key (bucket, prefix)
) strict, without rowid;

create table meta (
  name text primary key,
  value integer not null
) strict, without rowid;

insert into meta (name, value) values ('revision', 0);
