-- Left behind by an interrupted rebuild in another program: blocks the rename.
CREATE TABLE layer_new (id INTEGER PRIMARY KEY, name TEXT);
