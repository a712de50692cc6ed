-- The instalment listings over a large book. Safe to load again and loaded on every start, like the files
-- before it: columns and indexes only when missing, routines and triggers replaced, the backfill done
-- once (marked in SCHEMA_UPGRADE).
--
-- Every instalment carries the state of its order, kept by triggers in the transaction of every write to
-- either table, so the listings choose instalments without looking up each one's order:
-- - ORDER_STATE: as in PLAN_FIGURES, 0 the order is live (DELETED = 0), 1 its DELETED is NULL, 2 it is
--   deleted (any other value), 3 there is no order row with that ID;
-- - ORDER_LISTED: 1 unless ORDER_STATE is 2, the instalments the instalment list shows. A column of its
--   own so that one index holds the listed instalments in listing order.
-- Only these triggers write the two columns.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Nearly every order is live: the defaults are its state, and the backfill below visits only the others.
ALTER TABLE ORDER_REPAY_PLAN ADD COLUMN IF NOT EXISTS ORDER_STATE TINYINT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS ORDER_LISTED TINYINT NOT NULL DEFAULT 1;

DELIMITER //

-- State of an order as an instalment written now must carry it: read with a shared lock, so an order
-- deleted by a transaction still open is waited for and not read as it was. The service has locked the
-- order row already when it writes instalments.
CREATE OR REPLACE FUNCTION VEMO_LOCKED_ORDER_STATE(oid VARCHAR(32) CHARACTER SET utf8mb4) RETURNS INT
  READS SQL DATA
BEGIN
  DECLARE st INT DEFAULT 3;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET st = 3;
  SELECT VEMO_ORDER_STATE(DELETED) INTO st FROM ORDER_INFO WHERE ORDER_ID = oid LIMIT 1 LOCK IN SHARE MODE;
  RETURN st;
END //

-- The instalments of one order ID take the state st.
CREATE OR REPLACE PROCEDURE VEMO_SET_PLAN_STATE(oid VARCHAR(32) CHARACTER SET utf8mb4, st INT)
  MODIFIES SQL DATA
BEGIN
  UPDATE ORDER_REPAY_PLAN SET ORDER_STATE = st, ORDER_LISTED = (st <> 2)
  WHERE ORDER_ID = oid AND ORDER_STATE <> st;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_BI BEFORE INSERT ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  SET NEW.ORDER_STATE = VEMO_LOCKED_ORDER_STATE(NEW.ORDER_ID);
  SET NEW.ORDER_LISTED = (NEW.ORDER_STATE <> 2);
END //

-- An instalment that moves to another order takes that order's state; otherwise the state is the one the
-- order's own triggers set (they are the only other writers).
CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_BU BEFORE UPDATE ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  IF NOT (NEW.ORDER_ID <=> OLD.ORDER_ID) THEN
    SET NEW.ORDER_STATE = VEMO_LOCKED_ORDER_STATE(NEW.ORDER_ID);
  END IF;
  SET NEW.ORDER_LISTED = (NEW.ORDER_STATE <> 2);
END //

-- Only orders with instalments (PLAN_COUNT, kept by 004's triggers, which run first) touch them.
CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_PLAN_STATE_AI AFTER INSERT ON ORDER_INFO FOR EACH ROW
BEGIN
  IF NEW.PLAN_COUNT > 0 THEN
    CALL VEMO_SET_PLAN_STATE(NEW.ORDER_ID, VEMO_ORDER_STATE(NEW.DELETED));
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_PLAN_STATE_AU AFTER UPDATE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF NOT (NEW.ORDER_ID <=> OLD.ORDER_ID) THEN
    IF OLD.PLAN_COUNT > 0 THEN
      CALL VEMO_SET_PLAN_STATE(OLD.ORDER_ID, 3);
    END IF;
    IF NEW.PLAN_COUNT > 0 THEN
      CALL VEMO_SET_PLAN_STATE(NEW.ORDER_ID, VEMO_ORDER_STATE(NEW.DELETED));
    END IF;
  ELSEIF NEW.PLAN_COUNT > 0 AND VEMO_ORDER_STATE(OLD.DELETED) <> VEMO_ORDER_STATE(NEW.DELETED) THEN
    CALL VEMO_SET_PLAN_STATE(NEW.ORDER_ID, VEMO_ORDER_STATE(NEW.DELETED));
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_PLAN_STATE_AD AFTER DELETE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF OLD.PLAN_COUNT > 0 THEN
    CALL VEMO_SET_PLAN_STATE(OLD.ORDER_ID, 3);
  END IF;
END //

DELIMITER ;

-- One-time backfill, in one transaction whose locking reads wait for writers still open (as in 004). Only
-- the instalments of orders that are not live, and those of no order when the kept figures count any.
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_state_done FROM SCHEMA_UPGRADE WHERE NAME = 'plan-order-state' FOR UPDATE;
UPDATE ORDER_REPAY_PLAN p JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID
  SET p.ORDER_STATE = VEMO_ORDER_STATE(o.DELETED), p.ORDER_LISTED = (VEMO_ORDER_STATE(o.DELETED) <> 2)
  WHERE @vemo_state_done = 0 AND (o.DELETED IS NULL OR o.DELETED <> 0);
SELECT COALESCE(SUM(PLANS), 0) INTO @vemo_orphan_plans FROM PLAN_FIGURES WHERE ORDER_STATE = 3;
UPDATE ORDER_REPAY_PLAN p SET p.ORDER_STATE = 3, p.ORDER_LISTED = 1
  WHERE @vemo_state_done = 0 AND @vemo_orphan_plans <> 0
    AND NOT EXISTS (SELECT 1 FROM ORDER_INFO o WHERE o.ORDER_ID = p.ORDER_ID);
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('plan-order-state', NOW());
COMMIT;

-- Listed instalments in listing order: the sort keys alone (an unfiltered page walks half as many
-- bytes) and the same with what the filters read (per status: 013). An order's instalments with what the
-- name filters of the instalment and overdue lists read, so candidates found through their orders are
-- chosen from the index alone.
CREATE INDEX IF NOT EXISTS IDX_ORDER_REPAY_PLAN_LISTED
  ON ORDER_REPAY_PLAN (ORDER_LISTED, CREATE_TIME DESC, PERIOD_NO, ID);
CREATE INDEX IF NOT EXISTS IDX_ORDER_REPAY_PLAN_LISTED_COLS
  ON ORDER_REPAY_PLAN (ORDER_LISTED, CREATE_TIME DESC, PERIOD_NO, ID, ORDER_ID, STATUS, PHONE);
CREATE INDEX IF NOT EXISTS IDX_ORDER_REPAY_PLAN_ORDER
  ON ORDER_REPAY_PLAN (ORDER_ID, ORDER_STATE, ORDER_LISTED, STATUS, DUE_DATE, CREATE_TIME, PERIOD_NO, PHONE);
-- Instalments by status and due date with the columns the overdue list's filters read and the order's
-- state, so a page of the overdue list is chosen from index entries alone. It replaces the index of the
-- same columns without the state (once part of 004).
CREATE INDEX IF NOT EXISTS IDX_ORDER_REPAY_PLAN_OVERDUE_STATE
  ON ORDER_REPAY_PLAN (STATUS, DUE_DATE, ID, ORDER_ID, PHONE, ORDER_STATE);
DROP INDEX IF EXISTS IDX_ORDER_REPAY_PLAN_OVERDUE ON ORDER_REPAY_PLAN;
-- The listing indexes from before the kept state, and the (status, due date) one that the overdue index
-- of 004 begins with: no statement reads them any more, and every instalment write paid for them.
DROP INDEX IF EXISTS IDX_ORDER_REPAY_PLAN_PAGE ON ORDER_REPAY_PLAN;
DROP INDEX IF EXISTS IDX_ORDER_REPAY_PLAN_LISTING ON ORDER_REPAY_PLAN;
DROP INDEX IF EXISTS IDX_ORDER_REPAY_PLAN_CREATE_TIME ON ORDER_REPAY_PLAN;
DROP INDEX IF EXISTS IDX_ORDER_REPAY_PLAN_DUE ON ORDER_REPAY_PLAN;
