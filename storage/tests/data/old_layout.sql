-- A project written before leak layers, flow rates, alt_ttf and wind roses:
-- layer CHECK still lists 'flux_planes', the flux-plane tables exist and
-- idx_sensor_agg is missing. Version "1".
CREATE TABLE project_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
INSERT INTO project_meta (key, value) VALUES ('schema_version', '1');

CREATE TABLE layer (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('sensor', 'wind', 'boundaries', 'plumes', 'flux_planes')),
  visible INTEGER NOT NULL DEFAULT 1,
  palette_json TEXT,
  filter_expr TEXT,
  style_json TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (name, kind)
);
CREATE TABLE source_file (
  layer_id INTEGER NOT NULL REFERENCES layer(id) ON DELETE CASCADE,
  file_idx INTEGER NOT NULL,
  source_path TEXT NOT NULL,
  display_name TEXT NOT NULL,
  template_id TEXT,
  column_mapping_json TEXT,
  row_count INTEGER NOT NULL DEFAULT 0,
  ingest_ts_ms INTEGER NOT NULL,
  PRIMARY KEY (layer_id, file_idx)
) WITHOUT ROWID;
CREATE INDEX idx_source_file_layer ON source_file(layer_id);
CREATE TABLE sensor_point (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  lat REAL NOT NULL,
  lon REAL NOT NULL,
  ts_ms INTEGER,
  altitude REAL,
  pitch REAL,
  roll REAL,
  heading REAL,
  ground_speed REAL,
  value REAL,
  extras_json TEXT,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file(layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX idx_sensor_point_time ON sensor_point(layer_id, ts_ms);
CREATE INDEX idx_sensor_point_file ON sensor_point(layer_id, file_idx);
CREATE VIRTUAL TABLE sensor_rtree USING rtree ( id INTEGER PRIMARY KEY, min_lat REAL, max_lat REAL, min_lon REAL, max_lon REAL );
CREATE TABLE wind_sample (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  lat REAL NOT NULL,
  lon REAL NOT NULL,
  ts_ms INTEGER,
  speed_ms REAL NOT NULL,
  direction_deg REAL NOT NULL,
  height_m REAL,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file(layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX idx_wind_sample_file ON wind_sample(layer_id, file_idx);
CREATE VIRTUAL TABLE wind_rtree USING rtree ( id INTEGER PRIMARY KEY, min_lat REAL, max_lat REAL, min_lon REAL, max_lon REAL );
CREATE TABLE boundary_feature (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  name TEXT,
  geom_wkb BLOB NOT NULL,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file(layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX idx_boundary_feature_file ON boundary_feature(layer_id, file_idx);
CREATE VIRTUAL TABLE boundary_rtree USING rtree ( id INTEGER PRIMARY KEY, min_lat REAL, max_lat REAL, min_lon REAL, max_lon REAL );
CREATE TABLE plume (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  name TEXT,
  geom_wkb BLOB NOT NULL,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file(layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX idx_plume_file ON plume(layer_id, file_idx);
CREATE VIRTUAL TABLE plume_rtree USING rtree ( id INTEGER PRIMARY KEY, min_lat REAL, max_lat REAL, min_lon REAL, max_lon REAL );
CREATE TABLE plume_plane (
  layer_id INTEGER NOT NULL,
  plume_idx INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  q_kg_per_hour REAL NOT NULL,
  with_signal INTEGER NOT NULL,
  geom_wkb BLOB NOT NULL,
  PRIMARY KEY (layer_id, plume_idx, seq),
  FOREIGN KEY (layer_id, plume_idx) REFERENCES plume(layer_id, idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE TABLE flux_plane (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  geom_wkb BLOB NOT NULL,
  PRIMARY KEY (layer_id, idx)
) WITHOUT ROWID;
CREATE VIRTUAL TABLE flux_plane_rtree USING rtree ( id INTEGER PRIMARY KEY, min_lat REAL, max_lat REAL, min_lon REAL, max_lon REAL );

-- Layers 1 (sensor), 2 (flux planes), 3 (wind, hidden, styled); layer 4 was
-- deleted, so the counter stands at 4.
INSERT INTO layer (id, name, kind, visible, style_json, created_at_ms, updated_at_ms)
  VALUES (1, 'Survey A', 'sensor', 1, NULL, 1000, 2000);
INSERT INTO layer (id, name, kind, visible, style_json, created_at_ms, updated_at_ms)
  VALUES (2, 'Planes', 'flux_planes', 1, NULL, 1100, 1100);
INSERT INTO layer (id, name, kind, visible, style_json, created_at_ms, updated_at_ms)
  VALUES (3, 'Wind 1', 'wind', 0, '{"color":"#ff0000"}', 3000, 4000);
INSERT INTO layer (id, name, kind, visible, style_json, created_at_ms, updated_at_ms)
  VALUES (4, 'Gone', 'sensor', 1, NULL, 5000, 5000);
DELETE FROM layer WHERE id = 4;

INSERT INTO source_file VALUES (1, 1, '/data/a.csv', 'a.csv', 'sensor-v1', NULL, 4, 1500);
INSERT INTO source_file VALUES (2, 1, '/data/planes.csv', 'planes.csv', NULL, NULL, 5, 1200);

-- Layer 1: rows in several tables, so the added columns meet old rows.
INSERT INTO sensor_point VALUES (1, 0, 1, 52.0, 4.0, 100, 10.0, 0.1, 0.2, 90.0, 5.0, 1.5, NULL);
INSERT INTO sensor_point VALUES (1, 1, 1, 52.1, 4.1, 200, 11.0, 0.1, 0.2, 91.0, 5.1, 2.5, NULL);
INSERT INTO wind_sample VALUES (1, 0, 1, 52.0, 4.0, 100, 3.5, 270.0, 10.0);
INSERT INTO plume VALUES (1, 0, 1, 'P1', x'0102');
INSERT INTO plume_plane VALUES (1, 0, 0, 1.25, 1, x'03');
INSERT INTO boundary_feature VALUES (1, 0, 1, 'B1', x'04');
-- Entry ids are layer << 32 | idx; the last one is layer 1's highest idx.
INSERT INTO sensor_rtree VALUES (4294967296, 52.0, 52.0, 4.0, 4.0);
INSERT INTO sensor_rtree VALUES (4294967297, 52.1, 52.1, 4.1, 4.1);
INSERT INTO sensor_rtree VALUES (8589934591, 52.2, 52.2, 4.2, 4.2);
INSERT INTO wind_rtree VALUES (4294967296, 52.0, 52.0, 4.0, 4.0);
INSERT INTO plume_rtree VALUES (4294967296, 52.0, 52.1, 4.0, 4.1);
INSERT INTO boundary_rtree VALUES (4294967296, 52.0, 52.1, 4.0, 4.1);

-- Layer 2: one row in every row table and every R*Tree.
INSERT INTO sensor_point VALUES (2, 0, 1, 53.0, 5.0, 100, 10.0, 0.1, 0.2, 90.0, 5.0, 1.5, NULL);
INSERT INTO wind_sample VALUES (2, 0, 1, 53.0, 5.0, 100, 3.5, 270.0, 10.0);
INSERT INTO plume VALUES (2, 0, 1, 'P2', x'0102');
INSERT INTO plume_plane VALUES (2, 0, 0, 2.5, 1, x'03');
INSERT INTO boundary_feature VALUES (2, 0, 1, 'B2', x'04');
INSERT INTO flux_plane VALUES (2, 0, x'05');
INSERT INTO sensor_rtree VALUES (8589934592, 53.0, 53.0, 5.0, 5.0);
INSERT INTO wind_rtree VALUES (8589934592, 53.0, 53.0, 5.0, 5.0);
INSERT INTO plume_rtree VALUES (8589934593, 53.0, 53.1, 5.0, 5.1);
INSERT INTO boundary_rtree VALUES (12884901887, 53.0, 53.1, 5.0, 5.1);
INSERT INTO flux_plane_rtree VALUES (8589934592, 53.0, 53.0, 5.0, 5.0);
-- Layer 3's first entry id, just past layer 2's range.
INSERT INTO wind_rtree VALUES (12884901888, 54.0, 54.0, 6.0, 6.0);
