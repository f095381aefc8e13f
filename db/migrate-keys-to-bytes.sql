-- Moves a database made by the earlier db/schema.sql, whose key columns were utf8mb4_bin texts
-- (a collation that pads with spaces, so "evening" and "evening " were one key), to the byte keys
-- of today's schema. Every row is kept: keys that were distinct stay distinct. Apply it once,
-- with the server stopped:
--   mariadb -h HOST -u USER -p DATABASE < db/migrate-keys-to-bytes.sql
-- Applying it to a database that already has byte keys changes nothing.

ALTER TABLE device_alias
  MODIFY id    VARBINARY(1020) NOT NULL,
  MODIFY alias VARBINARY(1020) NOT NULL;

ALTER TABLE device_auth
  MODIFY id VARBINARY(1020) NOT NULL;

ALTER TABLE device_info
  MODIFY id   VARBINARY(1020) NOT NULL,
  MODIFY kind VARBINARY(64)   NOT NULL;

ALTER TABLE script
  MODIFY name VARBINARY(1020) NOT NULL;

ALTER TABLE script_variable
  MODIFY name VARBINARY(1020) NOT NULL;
