-- Which order numbers are ASCII digits alone, for the order number filter. Safe to load again and loaded
-- on every start, like the files before it: the column and its index only when missing.
--
-- The service's own order numbers are digits. A "contains" text holding any other character can only be
-- contained in a number holding one too (no other character equals an ASCII digit in the collation), so
-- such a text reads the few entries of this index whose flag is 0 and not every number. ORDER_ID_DIGITS is
-- computed by the server from the number's bytes (a virtual column: nothing is stored in the row, and no
-- statement writes it).

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

ALTER TABLE ORDER_INFO
  ADD COLUMN IF NOT EXISTS ORDER_ID_DIGITS TINYINT AS (CAST(ORDER_ID AS BINARY) RLIKE '^[0-9]+$') VIRTUAL;
CREATE INDEX IF NOT EXISTS IDX_ORDER_INFO_ID_DIGITS ON ORDER_INFO (ORDER_ID_DIGITS, DELETED);
