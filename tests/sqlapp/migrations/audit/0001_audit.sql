create table events(id integer primary key, at integer not null, what text not null);
