-- Row locks that serialise work several instances must not do at once (the first administrator at
-- start, registrations from one address under the same-address limit). A holder locks its row with
-- SELECT ... FOR UPDATE and writes it, so every node of a replicated cluster serialises the holders
-- too, which named locks (kept by the one node that took them) do not. Rows are added on first use;
-- their number stays small (one per lock name, addresses share 256 names). Safe to load again.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS ROW_LOCK (
  NAME     VARCHAR(64) NOT NULL,
  TAKEN_AT DATETIME(6) NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
