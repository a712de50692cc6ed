-- The order's name and phone (kept on each instalment by 017) in the overdue index, so the overdue list's
-- name filter is checked on index entries alone and looks up no order for each. Safe to load again and
-- loaded on every start, like the files before it: the index is rebuilt only while it lacks the two columns
-- (006 creates it without them on a new database; its name stays, so 006 finds it and leaves it).

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

DELIMITER //

BEGIN NOT ATOMIC
  IF NOT EXISTS (SELECT 1 FROM information_schema.STATISTICS
                 WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'ORDER_REPAY_PLAN'
                   AND INDEX_NAME = 'IDX_ORDER_REPAY_PLAN_OVERDUE_STATE' AND COLUMN_NAME = 'ORDER_PHONE') THEN
    -- One statement: the index is replaced in place, built online while writes go on.
    ALTER TABLE ORDER_REPAY_PLAN DROP INDEX IF EXISTS IDX_ORDER_REPAY_PLAN_OVERDUE_STATE,
      ADD INDEX IDX_ORDER_REPAY_PLAN_OVERDUE_STATE
        (STATUS, DUE_DATE, ID, ORDER_ID, PHONE, ORDER_STATE, ORDER_NAME, ORDER_PHONE),
      ALGORITHM = INPLACE, LOCK = NONE;
  END IF;
END //

DELIMITER ;
