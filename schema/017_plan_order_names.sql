-- The order's name on its instalments, for the instalment list's name filter. Safe to load again and
-- loaded on every start, like the files before it: the column and index only when missing, routines and
-- triggers replaced, the backfill done once (marked in SCHEMA_UPGRADE).
--
-- ORDER_NAME holds the NAME of the instalment's order byte for byte (NULL when there is no order row with
-- that ID), kept by these triggers in the transaction of every write to either table, as 006 keeps the
-- order's state: an order's write takes its instalments after the order, the way the service's own
-- writes go. The instalments of the matching names are then read from one index, in the order the list
-- sorts them, and no order is looked up for each. Only these triggers write the column.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

ALTER TABLE ORDER_REPAY_PLAN ADD COLUMN IF NOT EXISTS ORDER_NAME VARCHAR(255) NULL DEFAULT NULL;

DELIMITER //

-- The name of an order as an instalment written now must carry it: read with a shared lock, so an order
-- renamed by a transaction still open is waited for and not read as it was.
CREATE OR REPLACE FUNCTION VEMO_LOCKED_ORDER_NAME(oid VARCHAR(32) CHARACTER SET utf8mb4)
  RETURNS VARCHAR(255) CHARACTER SET utf8mb4
  READS SQL DATA
BEGIN
  DECLARE n VARCHAR(255) CHARACTER SET utf8mb4 DEFAULT NULL;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET n = NULL;
  SELECT NAME INTO n FROM ORDER_INFO WHERE ORDER_ID = oid LIMIT 1 LOCK IN SHARE MODE;
  RETURN n;
END //

-- The instalments of one order ID take the name n (compared as bytes: "ab" and "AB" differ here).
CREATE OR REPLACE PROCEDURE VEMO_SET_PLAN_ORDER_NAME(oid VARCHAR(32) CHARACTER SET utf8mb4,
                                                     n VARCHAR(255) CHARACTER SET utf8mb4)
  MODIFIES SQL DATA
BEGIN
  UPDATE ORDER_REPAY_PLAN SET ORDER_NAME = n
  WHERE ORDER_ID = oid AND NOT (CAST(ORDER_NAME AS BINARY) <=> CAST(n AS BINARY));
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_NAME_BI BEFORE INSERT ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  SET NEW.ORDER_NAME = VEMO_LOCKED_ORDER_NAME(NEW.ORDER_ID);
END //

-- An instalment that moves to another order takes that order's name; otherwise the name is the one the
-- order's own triggers set.
CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_NAME_BU BEFORE UPDATE ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  IF NOT (CAST(NEW.ORDER_ID AS BINARY) <=> CAST(OLD.ORDER_ID AS BINARY)) THEN
    SET NEW.ORDER_NAME = VEMO_LOCKED_ORDER_NAME(NEW.ORDER_ID);
  END IF;
END //

-- Only orders with instalments (PLAN_COUNT, kept by 004's triggers, which run first) touch them.
CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_PLAN_NAME_AI AFTER INSERT ON ORDER_INFO FOR EACH ROW
BEGIN
  IF NEW.PLAN_COUNT > 0 THEN
    CALL VEMO_SET_PLAN_ORDER_NAME(NEW.ORDER_ID, NEW.NAME);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_PLAN_NAME_AU AFTER UPDATE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF NOT (CAST(NEW.ORDER_ID AS BINARY) <=> CAST(OLD.ORDER_ID AS BINARY)) THEN
    IF OLD.PLAN_COUNT > 0 THEN
      CALL VEMO_SET_PLAN_ORDER_NAME(OLD.ORDER_ID, NULL);
    END IF;
    IF NEW.PLAN_COUNT > 0 THEN
      CALL VEMO_SET_PLAN_ORDER_NAME(NEW.ORDER_ID, NEW.NAME);
    END IF;
  ELSEIF NEW.PLAN_COUNT > 0 AND NOT (CAST(NEW.NAME AS BINARY) <=> CAST(OLD.NAME AS BINARY)) THEN
    CALL VEMO_SET_PLAN_ORDER_NAME(NEW.ORDER_ID, NEW.NAME);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_PLAN_NAME_AD AFTER DELETE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF OLD.PLAN_COUNT > 0 THEN
    CALL VEMO_SET_PLAN_ORDER_NAME(OLD.ORDER_ID, NULL);
  END IF;
END //

DELIMITER ;

-- One-time backfill, in one transaction whose locking reads wait for writers still open (as in 004). Only
-- the instalments whose name differs are written (at first, those of every named order).
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_plan_names_done FROM SCHEMA_UPGRADE WHERE NAME = 'plan-order-names' FOR UPDATE;
UPDATE ORDER_REPAY_PLAN p JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID
  SET p.ORDER_NAME = o.NAME
  WHERE @vemo_plan_names_done = 0 AND NOT (CAST(p.ORDER_NAME AS BINARY) <=> CAST(o.NAME AS BINARY));
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('plan-order-names', NOW());
COMMIT;

-- The listed instalments of an order name per status, in listing order: a name's instalments are read
-- from their own range and sorted from the entries alone.
CREATE INDEX IF NOT EXISTS IDX_ORDER_REPAY_PLAN_ORDER_NAME
  ON ORDER_REPAY_PLAN (ORDER_NAME, ORDER_LISTED, STATUS, CREATE_TIME DESC, PERIOD_NO, ID);
