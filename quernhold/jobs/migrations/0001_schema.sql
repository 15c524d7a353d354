-- The job queue engine's tables. In jobs.db, pages are 4 KiB, chosen when the
-- file is created: a job's row is a few hundred bytes, and a value past 512
-- bytes lives in _quernhold_jobs_spilled, so a page holds several job rows.

-- One row per queue or schedule name ever opened.
create table _quernhold_jobs_queues (
  id integer primary key,
  name text not null unique,
  kind text not null,
  waiting integer not null default 0 check (waiting >= 0)
) strict;

-- One row per job that waits or runs, ordered by when it is due.
create table _quernhold_jobs (
  queue integer not null,
  next integer not null,
  id integer not null,
  key text,
  at integer not null,
  attempt integer not null,
  again integer,
  repeat text,
  error text,
  value blob,
  spill integer,
  ran integer,
  took integer,
  primary key (queue, next, id)
) strict, without rowid;

-- The count of a queue's rows, kept in the same transaction as the rows.
create trigger _quernhold_jobs_count_insert after insert on _quernhold_jobs
begin
  update _quernhold_jobs_queues set waiting = waiting + 1 where id = new.queue;
end;

create trigger _quernhold_jobs_count_delete after delete on _quernhold_jobs
begin
  update _quernhold_jobs_queues set waiting = waiting - 1 where id = old.queue;
end;

-- Where a keyed job's row lies.
create table _quernhold_jobs_keys (
  queue integer not null,
  key text not null,
  next integer not null,
  id integer not null,
  primary key (queue, key)
) strict, without rowid;

-- A claimed job's lease, beside the job's row.
create table _quernhold_jobs_leases (
  id integer primary key,
  queue integer not null,
  next integer not null,
  attempt integer not null,
  until integer not null
) strict;

-- Jobs that failed for good, kept until their queue's KeepFailed passes.
create table _quernhold_jobs_failed (
  queue integer not null,
  id integer not null,
  key text,
  at integer not null,
  attempt integer not null,
  failed integer not null,
  error text not null,
  value blob,
  spill integer,
  ran integer,
  took integer,
  primary key (queue, id)
) strict, without rowid;

create unique index _quernhold_jobs_failed_by_key on _quernhold_jobs_failed (queue, key) where key is not null;
create index _quernhold_jobs_failed_by_time on _quernhold_jobs_failed (queue, failed, id);

-- Values longer than 512 bytes, by the job's id.
create table _quernhold_jobs_spilled (
  id integer primary key,
  value blob not null
) strict;

-- Keys of acknowledged jobs a queue with KeepDone remembers, and until when.
create table _quernhold_jobs_done (
  queue integer not null,
  key text not null,
  until integer not null,
  primary key (queue, key)
) strict, without rowid;

create index _quernhold_jobs_done_by_time on _quernhold_jobs_done (until);

-- Steps a job's handler finished, their answers kept for later attempts.
create table _quernhold_jobs_steps (
  job integer not null,
  name text not null,
  answer blob not null,
  at integer not null,
  primary key (job, name)
) strict, without rowid;

-- A job that leaves the queue takes its steps along.
create trigger _quernhold_jobs_steps_go after delete on _quernhold_jobs
begin
  delete from _quernhold_jobs_steps where job = old.id;
end;

-- Named integers: "ids" is the high-water mark of job ids, reserved a block
-- at a time and never repeated.
create table _quernhold_jobs_meta (
  name text primary key,
  value integer not null
) strict, without rowid;

insert into _quernhold_jobs_meta (name, value) values ('ids', 0);
