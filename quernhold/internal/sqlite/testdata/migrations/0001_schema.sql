-- The first schema.
create table items(id integer primary key, name text not null) strict;
create table tags(item integer not null references items(id), tag text not null) strict;
