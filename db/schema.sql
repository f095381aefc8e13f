-- The eight tables of the Quorbel 4 server. The server never creates or alters tables: apply this
-- file once to an empty database (./dev does so for its private server), for example
--   mariadb -h HOST -u USER -p DATABASE < db/schema.sql
-- Key columns hold the UTF-8 bytes as VARBINARY, which compares byte for byte and never pads on
-- MariaDB and MySQL alike: "hue:A" and "hue:a", and "evening" and "evening " (a text collation such
-- as utf8mb4_bin pads with spaces), are two keys, as they are to the server. 1020 bytes hold any
-- 255 characters. JSON columns are plain text so that the stored text comes back exactly as it
-- was written. A database made before keys were bytes: apply db/migrate-keys-to-bytes.sql once.

CREATE TABLE IF NOT EXISTS device_alias (
  id    VARBINARY(1020) NOT NULL,
  alias VARBINARY(1020) NOT NULL,
  PRIMARY KEY (id, alias)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

CREATE TABLE IF NOT EXISTS device_auth (
  id      VARBINARY(1020) NOT NULL,
  api_key TEXT            NOT NULL,
  extras  MEDIUMTEXT      NOT NULL,
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

CREATE TABLE IF NOT EXISTS device_info (
  id   VARBINARY(1020) NOT NULL,
  kind VARBINARY(64)   NOT NULL,
  data MEDIUMTEXT      NOT NULL,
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

-- Who made an assignment ("ui", "script:<name>", "trigger:<id>"); an assignment without a row
-- here was made before origins were kept. Applying this file again to a database made by an
-- earlier schema adds the table and changes nothing else.
CREATE TABLE IF NOT EXISTS device_assignment_origin (
  id     CHAR(36) NOT NULL,
  origin TEXT     NOT NULL,
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

CREATE TABLE IF NOT EXISTS script (
  name VARBINARY(1020) NOT NULL,
  data MEDIUMTEXT      NOT NULL,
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
  scope      TEXT            NOT NULL,
  name       VARBINARY(1020) NOT NULL,
  value      TEXT            NOT NULL,
  scope_hash BINARY(32)      AS (UNHEX(SHA2(scope, 256))) STORED,
  UNIQUE KEY script_variable_scope_name (scope_hash, name)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;
