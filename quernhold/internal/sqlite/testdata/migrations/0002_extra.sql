create table extra(x integer) strict;
