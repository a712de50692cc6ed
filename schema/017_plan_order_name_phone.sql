-- The order's name and phone on its instalments, for the name filters of the instalment and overdue
-- lists. Safe to load again and loaded on every start, like the files before it: columns and indexes only
-- when missing, routines and triggers replaced, the backfill done once (marked in SCHEMA_UPGRADE).
--
-- ORDER_NAME and ORDER_PHONE hold the NAME and PHONE of the instalment's order byte for byte (NULL when
-- there is no order row with that ID; the instalment's own PHONE may differ from its order's), kept by
-- these triggers in the transaction of every write to either table, as 006 keeps the order's state: an
-- order's write takes its instalments after the order, the way the service's own writes go. The
-- instalments of the matching order names, and those of the orders of the members holding a name, are
-- then read from one index range per name or member, and no order is looked up for each. Only these
-- triggers write the two columns.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

ALTER TABLE ORDER_REPAY_PLAN ADD COLUMN IF NOT EXISTS ORDER_NAME VARCHAR(255) NULL DEFAULT NULL,
  ADD COLUMN IF NOT EXISTS ORDER_PHONE VARCHAR(64) NULL DEFAULT NULL;

DELIMITER //

-- The instalments of one order ID take the name n and phone ph (compared as bytes: "ab" and "AB" differ
-- here).
CREATE OR REPLACE PROCEDURE VEMO_SET_PLAN_ORDER_NAME_PHONE(oid VARCHAR(32) CHARACTER SET utf8mb4,
                                                           n VARCHAR(255) CHARACTER SET utf8mb4,
                                                           ph VARCHAR(64) CHARACTER SET utf8mb4)
  MODIFIES SQL DATA
BEGIN
  UPDATE ORDER_REPAY_PLAN SET ORDER_NAME = n, ORDER_PHONE = ph
  WHERE ORDER_ID = oid AND NOT (CAST(ORDER_NAME AS BINARY) <=> CAST(n AS BINARY)
                                AND CAST(ORDER_PHONE AS BINARY) <=> CAST(ph AS BINARY));
END //

-- The name and phone of an order as an instalment written now must carry them: read with a shared lock,
-- so an order changed by a transaction still open is waited for and not read as it was.
CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_NAME_BI BEFORE INSERT ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  DECLARE n VARCHAR(255) CHARACTER SET utf8mb4 DEFAULT NULL;
  DECLARE ph VARCHAR(64) CHARACTER SET utf8mb4 DEFAULT NULL;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET n = NULL, ph = NULL;
  SELECT NAME, PHONE INTO n, ph FROM ORDER_INFO WHERE ORDER_ID = NEW.ORDER_ID LIMIT 1 LOCK IN SHARE MODE;
  SET NEW.ORDER_NAME = n, NEW.ORDER_PHONE = ph;
END //

-- An instalment that moves to another order takes that order's name and phone; otherwise they are the
-- ones the order's own triggers set.
CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_NAME_BU BEFORE UPDATE ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  DECLARE n VARCHAR(255) CHARACTER SET utf8mb4 DEFAULT NULL;
  DECLARE ph VARCHAR(64) CHARACTER SET utf8mb4 DEFAULT NULL;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET n = NULL, ph = NULL;
  IF NOT (CAST(NEW.ORDER_ID AS BINARY) <=> CAST(OLD.ORDER_ID AS BINARY)) THEN
    SELECT NAME, PHONE INTO n, ph FROM ORDER_INFO WHERE ORDER_ID = NEW.ORDER_ID LIMIT 1 LOCK IN SHARE MODE;
    SET NEW.ORDER_NAME = n, NEW.ORDER_PHONE = ph;
  END IF;
END //

-- Only orders with instalments (PLAN_COUNT, kept by 004's triggers, which run first) touch them.
CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_PLAN_NAME_AI AFTER INSERT ON ORDER_INFO FOR EACH ROW
BEGIN
  IF NEW.PLAN_COUNT > 0 THEN
    CALL VEMO_SET_PLAN_ORDER_NAME_PHONE(NEW.ORDER_ID, NEW.NAME, NEW.PHONE);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_PLAN_NAME_AU AFTER UPDATE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF NOT (CAST(NEW.ORDER_ID AS BINARY) <=> CAST(OLD.ORDER_ID AS BINARY)) THEN
    IF OLD.PLAN_COUNT > 0 THEN
      CALL VEMO_SET_PLAN_ORDER_NAME_PHONE(OLD.ORDER_ID, NULL, NULL);
    END IF;
    IF NEW.PLAN_COUNT > 0 THEN
      CALL VEMO_SET_PLAN_ORDER_NAME_PHONE(NEW.ORDER_ID, NEW.NAME, NEW.PHONE);
    END IF;
  ELSEIF NEW.PLAN_COUNT > 0 AND NOT (CAST(NEW.NAME AS BINARY) <=> CAST(OLD.NAME AS BINARY)
                                     AND CAST(NEW.PHONE AS BINARY) <=> CAST(OLD.PHONE AS BINARY)) THEN
    CALL VEMO_SET_PLAN_ORDER_NAME_PHONE(NEW.ORDER_ID, NEW.NAME, NEW.PHONE);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_PLAN_NAME_AD AFTER DELETE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF OLD.PLAN_COUNT > 0 THEN
    CALL VEMO_SET_PLAN_ORDER_NAME_PHONE(OLD.ORDER_ID, NULL, NULL);
  END IF;
END //

DELIMITER ;

-- One-time backfill, in one transaction whose locking reads wait for writers still open (as in 004). Only
-- the instalments whose copies differ are written (at first, those of every order with a name or phone).
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_plan_copies_done FROM SCHEMA_UPGRADE WHERE NAME = 'plan-order-name-phone' FOR UPDATE;
UPDATE ORDER_REPAY_PLAN p JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID
  SET p.ORDER_NAME = o.NAME, p.ORDER_PHONE = o.PHONE
  WHERE @vemo_plan_copies_done = 0 AND NOT (CAST(p.ORDER_NAME AS BINARY) <=> CAST(o.NAME AS BINARY)
                                            AND CAST(p.ORDER_PHONE AS BINARY) <=> CAST(o.PHONE AS BINARY));
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('plan-order-name-phone', NOW());
COMMIT;

-- The instalments of an order name, and of an order phone, per status, order state and due date, with
-- what the instalment and overdue lists' other filters read and sort by: a name's instalments (of a
-- status) are read from their own range, and the overdue ones (status 0, of a live order, due before
-- today) of a name or of a member's orders from one range each, chosen and sorted from the entries alone.
CREATE INDEX IF NOT EXISTS IDX_ORDER_REPAY_PLAN_ORDER_NAME
  ON ORDER_REPAY_PLAN (ORDER_NAME, STATUS, ORDER_STATE, DUE_DATE, ORDER_LISTED, CREATE_TIME, PERIOD_NO, PHONE,
                       ORDER_ID);
CREATE INDEX IF NOT EXISTS IDX_ORDER_REPAY_PLAN_ORDER_PHONE
  ON ORDER_REPAY_PLAN (ORDER_PHONE, STATUS, ORDER_STATE, DUE_DATE, ORDER_NAME, PHONE);
