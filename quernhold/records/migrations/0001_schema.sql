-- The records engine's file: stream names, head rows waiting to be sealed
-- with the per-head sums that find ready heads, sealed segments and the
-- places merges leave, segment keys, and blocks with their filters. Times
-- are Unix nanoseconds of the store's clock. Pages are 1 KiB (set when the
-- file is created): a large row's remainder stays on a leaf page.
create table streams (
  id integer primary key,
  name text not null unique
) strict;

create table heads (
  id integer primary key autoincrement,
  stream integer not null,
  late integer not null,
  first_at integer not null,
  last_at integer not null,
  levels integer not null,
  count integer not null,
  input integer not null,
  size integer not null,
  written_at integer not null,
  body blob not null
) strict;

create index heads_by_stream on heads (stream, late, id);
create index heads_by_time on heads (last_at, first_at, levels, stream, count, size);
create index heads_by_first on heads (first_at, id, last_at, levels, stream, count, size);

create table head_state (
  stream integer not null,
  late integer not null,
  count integer not null,
  input integer not null,
  since integer not null,
  primary key (stream, late)
) strict, without rowid;

create table segments (
  id integer primary key autoincrement,
  stream integer not null,
  first_at integer,
  last_at integer,
  count integer not null,
  holder integer,
  start integer not null,
  held integer not null,
  input integer not null,
  first_block integer not null,
  last_block integer not null,
  body blob not null
) strict;

create index segments_by_end on segments (last_at) where holder is null;
create index segments_by_size on segments (stream, held) where holder is null;
create index segments_by_holder on segments (holder) where holder is not null;

create table segment_keys (
  segment integer not null,
  kind integer not null,
  key text not null,
  primary key (segment, kind, key)
) strict, without rowid;

create table blocks (
  id integer primary key autoincrement,
  segment integer not null,
  stream integer not null,
  first_at integer not null,
  last_at integer not null,
  span integer not null,
  levels integer not null,
  count integer not null,
  size integer not null,
  body blob not null
) strict;

create index blocks_by_time on blocks (span, last_at, first_at, levels, stream, segment, count, size);
create index blocks_by_first on blocks (span, first_at, id, last_at, levels, stream, segment, count, size);

create table block_traces (
  block integer primary key,
  bloom blob not null
) strict;

create table block_filters (
  block integer not null,
  key text not null,
  bloom blob not null,
  primary key (block, key)
) strict, without rowid;
