-- The length of the longest order number, for the order number filter. Safe to load again and loaded on
-- every start, like the files before it: the column and its index only when missing.
--
-- A "contains" text as long as the longest order number can only be contained in numbers as long as it,
-- that is in numbers equal to it, which the key finds; a shorter text reads the index of every number.
-- ORDER_ID_CHARS is computed by the server from the number (a virtual column: nothing is stored in the
-- row, and no statement writes it); its index gives the longest at once.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

ALTER TABLE ORDER_INFO ADD COLUMN IF NOT EXISTS ORDER_ID_CHARS SMALLINT AS (CHAR_LENGTH(ORDER_ID)) VIRTUAL;
CREATE INDEX IF NOT EXISTS IDX_ORDER_INFO_ID_CHARS ON ORDER_INFO (ORDER_ID_CHARS);
