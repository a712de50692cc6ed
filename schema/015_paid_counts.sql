-- The instalments of an order name per status, for the instalment list's name filter beside a status
-- filter. Safe to load again and loaded on every start, like the files before it: the index only when
-- missing, the count done once (marked in SCHEMA_UPGRADE).
--
-- ORDER_INFO.PAID_COUNT (kept by 004's triggers) holds the order's repaid instalments (STATUS 1), and
-- TERM_FIGURES.LISTED_PAID_PLANS (009) those of each order name. With PLAN_COUNT beside it, the orders of
-- a name tell how many of their instalments are repaid and how many are not from index entries alone:
-- this index replaces 008's name index, which lacked the new column.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE INDEX IF NOT EXISTS IDX_ORDER_INFO_NAME_PAID_LISTING
  ON ORDER_INFO (NAME, DELETED, CREATE_DATE, STATUS, CHANNEL_CODE, PLAN_COUNT, PAID_COUNT, PHONE);
DROP INDEX IF EXISTS IDX_ORDER_INFO_NAME_LISTING ON ORDER_INFO;

-- One-time count, in one transaction whose locking reads wait for writers still open and hold back new
-- ones until it commits (as in 004). Only the orders whose count changes are written; each moves the
-- kept figures of its name by the difference (009), so those stay exact.
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_paid_counts_done FROM SCHEMA_UPGRADE WHERE NAME = 'paid-counts' FOR UPDATE;
UPDATE ORDER_INFO o
  LEFT JOIN (SELECT ORDER_ID, COUNT(*) AS PAID FROM ORDER_REPAY_PLAN WHERE STATUS = 1 GROUP BY ORDER_ID) p
    ON p.ORDER_ID = o.ORDER_ID
  SET o.PAID_COUNT = COALESCE(p.PAID, 0)
  WHERE @vemo_paid_counts_done = 0 AND o.PAID_COUNT <> COALESCE(p.PAID, 0);
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('paid-counts', NOW());
COMMIT;
