-- The overdue list's name filter, which matches an order's name or its member's name, counted from kept
-- figures. Safe to load again and loaded on every start, like the files before it: the tables only when
-- missing, routines and triggers replaced, the backfill done once (marked in SCHEMA_UPGRADE).
--
-- An instalment is overdue when it is unpaid (STATUS 0), its order is live (DELETED 0) and it fell due
-- before today. Today moves, so the figures count the instalments due before a kept day
-- (OVERDUE_DAY.DUE_BEFORE), which the service moves to the database's current date before it reads them
-- (VEMO_MOVE_OVERDUE_DAY): that adds the instalments that fell due in between, a day's worth once a day.
-- Kept by triggers in the transaction of every write to the orders and instalments, per key of the order:
-- - OVERDUE_NAME_FIGURES: its name, byte for byte as TERM_FIGURES keeps it (009);
-- - OVERDUE_MEMBER_FIGURES: its phone, in the column's collation as an order finds its member (as 011);
-- - OVERDUE_PAIR_FIGURES: the pair of both, so the part both names hold is read through either.
-- A trigger reads the day with a shared lock before it counts against it, and moving the day locks it
-- exclusively: the move waits for the writers still open and counts what they wrote, and writers that
-- come later count against the new day. A figure that comes to 0 has no row.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS OVERDUE_DAY (
  ID         TINYINT NOT NULL,
  DUE_BEFORE DATE    NOT NULL,
  PRIMARY KEY (ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS OVERDUE_NAME_FIGURES (
  NAME  VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  PLANS BIGINT       NOT NULL DEFAULT 0,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS OVERDUE_MEMBER_FIGURES (
  PHONE VARCHAR(64) NOT NULL,
  PLANS BIGINT      NOT NULL DEFAULT 0,
  PRIMARY KEY (PHONE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS OVERDUE_PAIR_FIGURES (
  PHONE VARCHAR(64)  NOT NULL,
  NAME  VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  PLANS BIGINT       NOT NULL DEFAULT 0,
  PRIMARY KEY (PHONE, NAME),
  KEY IDX_OVERDUE_PAIR_FIGURES_NAME (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

DELIMITER //

-- Adds delta to the figures of an order's name, phone and pair; a row goes when its figure comes to 0.
CREATE OR REPLACE PROCEDURE VEMO_OVERDUE_FIGURES(
    phone_v VARCHAR(64), name_v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin, delta BIGINT)
  MODIFIES SQL DATA
BEGIN
  IF delta <> 0 AND name_v IS NOT NULL THEN
    INSERT INTO OVERDUE_NAME_FIGURES (NAME, PLANS) VALUES (name_v, delta)
      ON DUPLICATE KEY UPDATE PLANS = PLANS + delta;
    IF delta < 0 THEN
      DELETE FROM OVERDUE_NAME_FIGURES WHERE NAME = name_v AND PLANS = 0;
    END IF;
  END IF;
  IF delta <> 0 AND phone_v IS NOT NULL THEN
    INSERT INTO OVERDUE_MEMBER_FIGURES (PHONE, PLANS) VALUES (phone_v, delta)
      ON DUPLICATE KEY UPDATE PLANS = PLANS + delta;
    IF delta < 0 THEN
      DELETE FROM OVERDUE_MEMBER_FIGURES WHERE PHONE = phone_v AND PLANS = 0;
    END IF;
    IF name_v IS NOT NULL THEN
      INSERT INTO OVERDUE_PAIR_FIGURES (PHONE, NAME, PLANS) VALUES (phone_v, name_v, delta)
        ON DUPLICATE KEY UPDATE PLANS = PLANS + delta;
      IF delta < 0 THEN
        DELETE FROM OVERDUE_PAIR_FIGURES WHERE PHONE = phone_v AND NAME = name_v AND PLANS = 0;
      END IF;
    END IF;
  END IF;
END //

-- The day the figures count up to, read with a shared lock (see above); NULL before they are counted.
CREATE OR REPLACE FUNCTION VEMO_LOCKED_OVERDUE_DAY() RETURNS DATE
  READS SQL DATA
BEGIN
  DECLARE d DATE DEFAULT NULL;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET d = NULL;
  SELECT DUE_BEFORE INTO d FROM OVERDUE_DAY WHERE ID = 1 LOCK IN SHARE MODE;
  RETURN d;
END //

-- What one instalment row adds (sign 1) to the figures of its order's keys, or takes away (-1): one when
-- it is unpaid, falls due before the kept day and its order is live.
CREATE OR REPLACE PROCEDURE VEMO_PLAN_OVERDUE(oid VARCHAR(32) CHARACTER SET utf8mb4, st INT, due DATETIME,
                                              sign INT)
  MODIFIES SQL DATA
BEGIN
  DECLARE o_phone VARCHAR(64) DEFAULT NULL;
  DECLARE o_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin DEFAULT NULL;
  DECLARE live INT DEFAULT 0;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET live = 0;
  IF st <=> 0 AND due IS NOT NULL THEN
    IF due < VEMO_LOCKED_OVERDUE_DAY() THEN
      -- The order as it stands: a new name, phone or DELETED still open is waited for, not read as it was.
      SELECT PHONE, NAME, DELETED <=> 0 INTO o_phone, o_name, live FROM ORDER_INFO WHERE ORDER_ID = oid
        LIMIT 1 LOCK IN SHARE MODE;
      IF live THEN
        CALL VEMO_OVERDUE_FIGURES(o_phone, o_name, sign);
      END IF;
    END IF;
  END IF;
END //

-- What one order row adds (sign 1) to the figures of its keys, or takes away (-1): its unpaid instalments
-- due before the kept day, when it is live.
CREATE OR REPLACE PROCEDURE VEMO_ORDER_OVERDUE(
    oid VARCHAR(32) CHARACTER SET utf8mb4, phone_v VARCHAR(64),
    name_v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin, deleted_v INT, sign INT)
  MODIFIES SQL DATA
BEGIN
  DECLARE day DATE DEFAULT NULL;
  DECLARE plans BIGINT DEFAULT 0;
  IF deleted_v <=> 0 AND (phone_v IS NOT NULL OR name_v IS NOT NULL) THEN
    SET day = VEMO_LOCKED_OVERDUE_DAY();
    IF day IS NOT NULL THEN
      SELECT COUNT(*) INTO plans FROM ORDER_REPAY_PLAN FORCE INDEX (IDX_ORDER_REPAY_PLAN_ORDER)
        WHERE ORDER_ID = oid AND STATUS = 0 AND DUE_DATE < day LOCK IN SHARE MODE;
      CALL VEMO_OVERDUE_FIGURES(phone_v, name_v, sign * plans);
    END IF;
  END IF;
END //

-- Moves the kept day to to_day: the unpaid instalments of live orders due between the two days join the
-- figures (or leave them, when the day goes back, as after a change of the time zone). Run in a
-- transaction of its own; the day row is locked first (see above).
CREATE OR REPLACE PROCEDURE VEMO_MOVE_OVERDUE_DAY(to_day DATE)
  MODIFIES SQL DATA
BEGIN
  DECLARE day DATE DEFAULT NULL;
  DECLARE sign INT;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET day = NULL;
  SELECT DUE_BEFORE INTO day FROM OVERDUE_DAY WHERE ID = 1 FOR UPDATE;
  IF day IS NOT NULL AND to_day IS NOT NULL AND day <> to_day THEN
    SET sign = IF(to_day > day, 1, -1);
    INSERT INTO OVERDUE_NAME_FIGURES (NAME, PLANS)
      SELECT o.NAME COLLATE utf8mb4_nopad_bin, sign * COUNT(*)
      FROM ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_OVERDUE_STATE)
      JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID
      WHERE p.STATUS = 0 AND p.DUE_DATE >= LEAST(day, to_day) AND p.DUE_DATE < GREATEST(day, to_day)
        AND o.DELETED = 0 AND o.NAME IS NOT NULL
      GROUP BY 1
      ON DUPLICATE KEY UPDATE PLANS = PLANS + VALUES(PLANS);
    INSERT INTO OVERDUE_MEMBER_FIGURES (PHONE, PLANS)
      SELECT o.PHONE, sign * COUNT(*)
      FROM ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_OVERDUE_STATE)
      JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID
      WHERE p.STATUS = 0 AND p.DUE_DATE >= LEAST(day, to_day) AND p.DUE_DATE < GREATEST(day, to_day)
        AND o.DELETED = 0 AND o.PHONE IS NOT NULL
      GROUP BY 1
      ON DUPLICATE KEY UPDATE PLANS = PLANS + VALUES(PLANS);
    INSERT INTO OVERDUE_PAIR_FIGURES (PHONE, NAME, PLANS)
      SELECT o.PHONE, o.NAME COLLATE utf8mb4_nopad_bin, sign * COUNT(*)
      FROM ORDER_REPAY_PLAN p FORCE INDEX (IDX_ORDER_REPAY_PLAN_OVERDUE_STATE)
      JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID
      WHERE p.STATUS = 0 AND p.DUE_DATE >= LEAST(day, to_day) AND p.DUE_DATE < GREATEST(day, to_day)
        AND o.DELETED = 0 AND o.PHONE IS NOT NULL AND o.NAME IS NOT NULL
      GROUP BY 1, 2
      ON DUPLICATE KEY UPDATE PLANS = PLANS + VALUES(PLANS);
    IF sign < 0 THEN
      DELETE FROM OVERDUE_NAME_FIGURES WHERE PLANS = 0;
      DELETE FROM OVERDUE_MEMBER_FIGURES WHERE PLANS = 0;
      DELETE FROM OVERDUE_PAIR_FIGURES WHERE PLANS = 0;
    END IF;
    UPDATE OVERDUE_DAY SET DUE_BEFORE = to_day WHERE ID = 1;
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_OVERDUE_AI AFTER INSERT ON ORDER_INFO FOR EACH ROW
BEGIN
  CALL VEMO_ORDER_OVERDUE(NEW.ORDER_ID, NEW.PHONE, NEW.NAME, NEW.DELETED, 1);
END //

-- Only a new number, phone, name or DELETED moves an order's instalments between figures; a status change
-- writes nothing here.
CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_OVERDUE_AU AFTER UPDATE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF NOT (OLD.ORDER_ID <=> NEW.ORDER_ID) OR NOT (BINARY OLD.PHONE <=> BINARY NEW.PHONE)
     OR NOT (BINARY OLD.NAME <=> BINARY NEW.NAME) OR NOT (OLD.DELETED <=> NEW.DELETED) THEN
    CALL VEMO_ORDER_OVERDUE(OLD.ORDER_ID, OLD.PHONE, OLD.NAME, OLD.DELETED, -1);
    CALL VEMO_ORDER_OVERDUE(NEW.ORDER_ID, NEW.PHONE, NEW.NAME, NEW.DELETED, 1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_OVERDUE_AD AFTER DELETE ON ORDER_INFO FOR EACH ROW
BEGIN
  CALL VEMO_ORDER_OVERDUE(OLD.ORDER_ID, OLD.PHONE, OLD.NAME, OLD.DELETED, -1);
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_OVERDUE_AI AFTER INSERT ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  CALL VEMO_PLAN_OVERDUE(NEW.ORDER_ID, NEW.STATUS, NEW.DUE_DATE, 1);
END //

-- A repayment (STATUS 0 to 1) takes an overdue instalment out; a change of the order's state alone (006)
-- changes nothing here, the order's own trigger has moved its instalments.
CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_OVERDUE_AU AFTER UPDATE ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  IF NOT (NEW.ORDER_ID <=> OLD.ORDER_ID AND NEW.STATUS <=> OLD.STATUS
          AND DATE(NEW.DUE_DATE) <=> DATE(OLD.DUE_DATE)) THEN
    CALL VEMO_PLAN_OVERDUE(OLD.ORDER_ID, OLD.STATUS, OLD.DUE_DATE, -1);
    CALL VEMO_PLAN_OVERDUE(NEW.ORDER_ID, NEW.STATUS, NEW.DUE_DATE, 1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_OVERDUE_AD AFTER DELETE ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  CALL VEMO_PLAN_OVERDUE(OLD.ORDER_ID, OLD.STATUS, OLD.DUE_DATE, -1);
END //

DELIMITER ;

-- One-time backfill, in one transaction whose locking reads wait for writers still open and hold back
-- new ones until it commits (as in 004): the day is today's, and the figures are counted against it from
-- the overdue instalments, order by order. The triggers above already run (counting nothing while there
-- is no day); what they wrote before is replaced. Without the day row the triggers have kept nothing, so
-- its loss counts the figures again too.
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_overdue_done FROM SCHEMA_UPGRADE WHERE NAME = 'overdue-figures' FOR UPDATE;
SELECT @vemo_overdue_done * COUNT(*) INTO @vemo_overdue_done FROM OVERDUE_DAY WHERE ID = 1 FOR UPDATE;
INSERT INTO OVERDUE_DAY (ID, DUE_BEFORE) VALUES (1, CURDATE())
  ON DUPLICATE KEY UPDATE DUE_BEFORE = IF(@vemo_overdue_done = 0, VALUES(DUE_BEFORE), DUE_BEFORE);
SELECT DUE_BEFORE INTO @vemo_overdue_day FROM OVERDUE_DAY WHERE ID = 1 FOR UPDATE;
DELETE FROM OVERDUE_NAME_FIGURES WHERE @vemo_overdue_done = 0;
DELETE FROM OVERDUE_MEMBER_FIGURES WHERE @vemo_overdue_done = 0;
DELETE FROM OVERDUE_PAIR_FIGURES WHERE @vemo_overdue_done = 0;
CREATE TEMPORARY TABLE IF NOT EXISTS VEMO_OVERDUE_ORDERS (
  ORDER_ID VARCHAR(32) NOT NULL,
  PLANS    BIGINT      NOT NULL,
  PRIMARY KEY (ORDER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
INSERT INTO VEMO_OVERDUE_ORDERS (ORDER_ID, PLANS)
  SELECT ORDER_ID, COUNT(*) FROM ORDER_REPAY_PLAN FORCE INDEX (IDX_ORDER_REPAY_PLAN_OVERDUE_STATE)
  WHERE STATUS = 0 AND DUE_DATE < @vemo_overdue_day AND @vemo_overdue_done = 0 GROUP BY ORDER_ID;
INSERT INTO OVERDUE_NAME_FIGURES (NAME, PLANS)
  SELECT o.NAME COLLATE utf8mb4_nopad_bin, SUM(t.PLANS) FROM VEMO_OVERDUE_ORDERS t
  JOIN ORDER_INFO o ON o.ORDER_ID = t.ORDER_ID WHERE o.DELETED = 0 AND o.NAME IS NOT NULL GROUP BY 1;
INSERT INTO OVERDUE_MEMBER_FIGURES (PHONE, PLANS)
  SELECT o.PHONE, SUM(t.PLANS) FROM VEMO_OVERDUE_ORDERS t
  JOIN ORDER_INFO o ON o.ORDER_ID = t.ORDER_ID WHERE o.DELETED = 0 AND o.PHONE IS NOT NULL GROUP BY 1;
INSERT INTO OVERDUE_PAIR_FIGURES (PHONE, NAME, PLANS)
  SELECT o.PHONE, o.NAME COLLATE utf8mb4_nopad_bin, SUM(t.PLANS) FROM VEMO_OVERDUE_ORDERS t
  JOIN ORDER_INFO o ON o.ORDER_ID = t.ORDER_ID
  WHERE o.DELETED = 0 AND o.PHONE IS NOT NULL AND o.NAME IS NOT NULL GROUP BY 1, 2;
DROP TEMPORARY TABLE VEMO_OVERDUE_ORDERS;
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('overdue-figures', NOW());
COMMIT;
