-- db/schema.sql as it was before its key columns held bytes (utf8mb4_bin texts, which pad with
-- spaces): databases made by it must still read, and db/migrate-keys-to-bytes.sql moves them on.
-- The seven tables of the Quorbel 4 server. The server never creates or alters tables: apply this
-- file once to an empty database (./dev does so for its private server), for example
--   mariadb -h HOST -u USER -p DATABASE < db/schema.sql
-- IDs, aliases and names compare byte for byte (utf8mb4_bin): "hue:A" and "hue:a" are two devices.
-- JSON columns are plain text so that the stored text comes back exactly as it was written.

CREATE TABLE IF NOT EXISTS device_alias (
  id    VARCHAR(255) NOT NULL,
  alias VARCHAR(255) NOT NULL,
  PRIMARY KEY (id, alias)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

CREATE TABLE IF NOT EXISTS device_auth (
  id      VARCHAR(255) NOT NULL,
  api_key TEXT         NOT NULL,
  extras  MEDIUMTEXT   NOT NULL,
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

CREATE TABLE IF NOT EXISTS device_info (
  id   VARCHAR(255) NOT NULL,
  kind VARCHAR(64)  NOT NULL,
  data MEDIUMTEXT   NOT NULL,
  PRIMARY KEY (id, kind)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

CREATE TABLE IF NOT EXISTS device_assignment (
  id           CHAR(36)    NOT NULL,
  created_date DATETIME(6) NOT NULL,
  `match`      TEXT        NOT NULL,
  effect       MEDIUMTEXT  NOT NULL,
  PRIMARY KEY (id),
  KEY device_assignment_created_date (created_date)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

CREATE TABLE IF NOT EXISTS script (
  name VARCHAR(255) NOT NULL,
  data MEDIUMTEXT   NOT NULL,
  PRIMARY KEY (name)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

CREATE TABLE IF NOT EXISTS script_trigger (
  id            CHAR(36)     NOT NULL,
  name          VARCHAR(255) NOT NULL,
  event         VARCHAR(255) NOT NULL,
  device_match  TEXT         NOT NULL,
  parameter     TEXT         NOT NULL,
  script_target TEXT         NOT NULL,
  script_name   VARCHAR(255) NOT NULL,
  script_pre    MEDIUMTEXT   NOT NULL,
  script_post   MEDIUMTEXT   NOT NULL,
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

-- scope is "global", "match:" and a pattern, or "devices:" and IDs joined by ";", which grows with
-- the number of devices beyond what an index can hold: the key is over the scope's SHA-256.
CREATE TABLE IF NOT EXISTS script_variable (
  scope      TEXT         NOT NULL,
  name       VARCHAR(255) NOT NULL,
  value      TEXT         NOT NULL,
  scope_hash BINARY(32)   AS (UNHEX(SHA2(scope, 256))) STORED,
  UNIQUE KEY script_variable_scope_name (scope_hash, name)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;
