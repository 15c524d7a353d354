-- A lease's token, kept apart from the attempt it counts. Attempts come back
-- (a snooze or a give-back leaves a job's attempt where it was, a repeat
-- counts again from 0, and a settlement deletes the lease row), so an
-- attempt cannot tell a lease from the one that took it over after it
-- ended. Tokens come from a counter of the open job store that only grows;
-- every open gives back the lease rows it finds first, so a lease that
-- ended and was taken over can never settle, extend or keep a step.
alter table _quernhold_jobs_leases add column token integer not null default 0;
