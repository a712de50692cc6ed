-- The counts of the "contains" filters that match a great many values. Safe to load again and loaded on
-- every start, like the files before it: tables only when missing, routines and triggers replaced, the
-- backfill done once (marked in SCHEMA_UPGRADE).
--
-- TERM_FIGURES keeps, for every distinct phone (KIND 1) and order name (KIND 2), byte for byte as in
-- SEARCH_TERM, the rows each listing counts that hold it, by triggers in the transaction of every write to
-- the orders and instalments:
-- - LIVE_ORDERS: orders with DELETED 0 (the order list);
-- - PLANNED_ORDERS: those of them with instalments (PLAN_COUNT > 0: the repayment summary);
-- - LISTED_PLANS: phones, the instalments holding the phone that the instalment list shows (ORDER_LISTED);
--   names, the instalments of the orders holding the name that are not deleted (DELETED 0 or NULL), as
--   the orders' PLAN_COUNT tells;
-- - LISTED_PAID_PLANS: names, those of them repaid (STATUS 1), as the orders' PAID_COUNT tells (counted
--   once by 015);
-- - UNPAID_PLANS: the unpaid instalments holding the phone (STATUS 0) with a due date, of a live order
--   (ORDER_STATE 0): the overdue list's rows, and those due from today on.
-- A filter on one column alone counts as the sum over the values that match it (LIKE in the columns'
-- collation), reading some hundred thousand values and not the million rows holding them. A value whose
-- figures are all 0 has no row.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS TERM_FIGURES (
  KIND           TINYINT      NOT NULL,
  VAL            VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  LIVE_ORDERS    BIGINT       NOT NULL DEFAULT 0,
  PLANNED_ORDERS BIGINT       NOT NULL DEFAULT 0,
  LISTED_PLANS   BIGINT       NOT NULL DEFAULT 0,
  UNPAID_PLANS   BIGINT       NOT NULL DEFAULT 0,
  LISTED_PAID_PLANS BIGINT    NOT NULL DEFAULT 0,
  PRIMARY KEY (KIND, VAL)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
ALTER TABLE TERM_FIGURES ADD COLUMN IF NOT EXISTS LISTED_PAID_PLANS BIGINT NOT NULL DEFAULT 0;

DELIMITER //

-- Adds the deltas to the figures of one value; its row goes when all of them are 0.
CREATE OR REPLACE PROCEDURE VEMO_TERM_FIGURES(k TINYINT, v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin,
                                              d_live INT, d_planned INT, d_listed BIGINT, d_unpaid INT,
                                              d_paid BIGINT)
  MODIFIES SQL DATA
BEGIN
  IF v IS NOT NULL AND (d_live <> 0 OR d_planned <> 0 OR d_listed <> 0 OR d_unpaid <> 0 OR d_paid <> 0) THEN
    INSERT INTO TERM_FIGURES (KIND, VAL, LIVE_ORDERS, PLANNED_ORDERS, LISTED_PLANS, UNPAID_PLANS, LISTED_PAID_PLANS)
      VALUES (k, v, d_live, d_planned, d_listed, d_unpaid, d_paid)
      ON DUPLICATE KEY UPDATE LIVE_ORDERS = LIVE_ORDERS + d_live, PLANNED_ORDERS = PLANNED_ORDERS + d_planned,
        LISTED_PLANS = LISTED_PLANS + d_listed, UNPAID_PLANS = UNPAID_PLANS + d_unpaid,
        LISTED_PAID_PLANS = LISTED_PAID_PLANS + d_paid;
    IF d_live < 0 OR d_planned < 0 OR d_listed < 0 OR d_unpaid < 0 OR d_paid < 0 THEN
      DELETE FROM TERM_FIGURES WHERE KIND = k AND VAL = v AND LIVE_ORDERS = 0 AND PLANNED_ORDERS = 0
        AND LISTED_PLANS = 0 AND UNPAID_PLANS = 0 AND LISTED_PAID_PLANS = 0;
    END IF;
  END IF;
END //

-- What one order row adds (sign 1) to the figures of its phone and name, or takes away (-1).
CREATE OR REPLACE PROCEDURE VEMO_ORDER_TERM_FIGURES(
    phone_v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin,
    name_v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin, deleted_v INT, plans INT, paid INT,
    sign INT)
  MODIFIES SQL DATA
BEGIN
  DECLARE live INT DEFAULT COALESCE(deleted_v = 0, 0);
  DECLARE planned INT DEFAULT COALESCE(deleted_v = 0, 0) * (plans > 0);
  DECLARE listed BIGINT DEFAULT IF(COALESCE(deleted_v, 0) = 0, plans, 0);
  DECLARE listed_paid BIGINT DEFAULT IF(COALESCE(deleted_v, 0) = 0, paid, 0);
  CALL VEMO_TERM_FIGURES(1, phone_v, sign * live, sign * planned, 0, 0, 0);
  CALL VEMO_TERM_FIGURES(2, name_v, sign * live, sign * planned, sign * listed, 0, sign * listed_paid);
END //

-- An order row changed. While its phone and name stay, only the differences are written: an instalment
-- added or repaid moves one figure of its name and nothing of its phone.
CREATE OR REPLACE PROCEDURE VEMO_ORDER_TERM_CHANGE(
    old_phone VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin,
    old_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin, old_deleted INT, old_plans INT,
    old_paid INT, new_phone VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin,
    new_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin, new_deleted INT, new_plans INT,
    new_paid INT)
  MODIFIES SQL DATA
BEGIN
  DECLARE old_live INT DEFAULT COALESCE(old_deleted = 0, 0);
  DECLARE new_live INT DEFAULT COALESCE(new_deleted = 0, 0);
  DECLARE old_listed INT DEFAULT COALESCE(old_deleted, 0) = 0;
  DECLARE new_listed INT DEFAULT COALESCE(new_deleted, 0) = 0;
  IF old_phone <=> new_phone AND old_name <=> new_name THEN
    CALL VEMO_TERM_FIGURES(1, new_phone, new_live - old_live, new_live * (new_plans > 0) - old_live * (old_plans > 0),
                           0, 0, 0);
    CALL VEMO_TERM_FIGURES(2, new_name, new_live - old_live, new_live * (new_plans > 0) - old_live * (old_plans > 0),
                           new_listed * new_plans - old_listed * old_plans, 0,
                           new_listed * new_paid - old_listed * old_paid);
  ELSE
    CALL VEMO_ORDER_TERM_FIGURES(old_phone, old_name, old_deleted, old_plans, old_paid, -1);
    CALL VEMO_ORDER_TERM_FIGURES(new_phone, new_name, new_deleted, new_plans, new_paid, 1);
  END IF;
END //

-- What one instalment row adds (sign 1) to the figures of its phone, or takes away (-1).
CREATE OR REPLACE PROCEDURE VEMO_PLAN_TERM_FIGURES(
    phone_v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin, listed TINYINT, st INT,
    order_st TINYINT, due DATETIME, sign INT)
  MODIFIES SQL DATA
BEGIN
  CALL VEMO_TERM_FIGURES(1, phone_v, 0, 0, sign * listed,
                         sign * (COALESCE(st = 0, 0) AND order_st = 0 AND due IS NOT NULL), 0);
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_TERM_FIGURES_AI AFTER INSERT ON ORDER_INFO FOR EACH ROW
BEGIN
  CALL VEMO_ORDER_TERM_FIGURES(NEW.PHONE, NEW.NAME, NEW.DELETED, NEW.PLAN_COUNT, NEW.PAID_COUNT, 1);
END //

-- A status change, the most frequent write, changes none of the five columns and writes nothing here.
-- The values are compared byte for byte, as they are kept.
CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_TERM_FIGURES_AU AFTER UPDATE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF NOT (BINARY OLD.PHONE <=> BINARY NEW.PHONE) OR NOT (BINARY OLD.NAME <=> BINARY NEW.NAME)
     OR NOT (OLD.DELETED <=> NEW.DELETED) OR OLD.PLAN_COUNT <> NEW.PLAN_COUNT
     OR OLD.PAID_COUNT <> NEW.PAID_COUNT THEN
    CALL VEMO_ORDER_TERM_CHANGE(OLD.PHONE, OLD.NAME, OLD.DELETED, OLD.PLAN_COUNT, OLD.PAID_COUNT,
                                NEW.PHONE, NEW.NAME, NEW.DELETED, NEW.PLAN_COUNT, NEW.PAID_COUNT);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_TERM_FIGURES_AD AFTER DELETE ON ORDER_INFO FOR EACH ROW
BEGIN
  CALL VEMO_ORDER_TERM_FIGURES(OLD.PHONE, OLD.NAME, OLD.DELETED, OLD.PLAN_COUNT, OLD.PAID_COUNT, -1);
END //

-- ORDER_STATE and ORDER_LISTED are set before the row is written (006) and changed with its order's state.
CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_TERM_FIGURES_AI AFTER INSERT ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  CALL VEMO_PLAN_TERM_FIGURES(NEW.PHONE, NEW.ORDER_LISTED, NEW.STATUS, NEW.ORDER_STATE, NEW.DUE_DATE, 1);
END //

-- A repayment (STATUS 0 to 1) takes the instalment out of the unpaid ones.
CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_TERM_FIGURES_AU AFTER UPDATE ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  IF NOT (BINARY OLD.PHONE <=> BINARY NEW.PHONE) OR OLD.ORDER_LISTED <> NEW.ORDER_LISTED
     OR NOT (OLD.STATUS <=> NEW.STATUS) OR OLD.ORDER_STATE <> NEW.ORDER_STATE
     OR (OLD.DUE_DATE IS NULL) <> (NEW.DUE_DATE IS NULL) THEN
    CALL VEMO_PLAN_TERM_FIGURES(OLD.PHONE, OLD.ORDER_LISTED, OLD.STATUS, OLD.ORDER_STATE, OLD.DUE_DATE, -1);
    CALL VEMO_PLAN_TERM_FIGURES(NEW.PHONE, NEW.ORDER_LISTED, NEW.STATUS, NEW.ORDER_STATE, NEW.DUE_DATE, 1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_TERM_FIGURES_AD AFTER DELETE ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  CALL VEMO_PLAN_TERM_FIGURES(OLD.PHONE, OLD.ORDER_LISTED, OLD.STATUS, OLD.ORDER_STATE, OLD.DUE_DATE, -1);
END //

DELIMITER ;

-- One-time backfill, in one transaction whose locking reads wait for writers still open and hold back
-- new ones until it commits (as in 004). The triggers above already run; what they wrote before is
-- replaced.
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_term_figures_done FROM SCHEMA_UPGRADE WHERE NAME = 'term-figures' FOR UPDATE;
DELETE FROM TERM_FIGURES WHERE @vemo_term_figures_done = 0;
INSERT INTO TERM_FIGURES (KIND, VAL, LIVE_ORDERS, PLANNED_ORDERS, LISTED_PLANS)
  SELECT 1, PHONE COLLATE utf8mb4_nopad_bin, SUM(COALESCE(DELETED = 0, 0)),
    SUM(COALESCE(DELETED = 0, 0) * (PLAN_COUNT > 0)), 0
  FROM ORDER_INFO WHERE PHONE IS NOT NULL AND @vemo_term_figures_done = 0 GROUP BY 2
  HAVING SUM(COALESCE(DELETED = 0, 0)) <> 0;
INSERT INTO TERM_FIGURES (KIND, VAL, LIVE_ORDERS, PLANNED_ORDERS, LISTED_PLANS, UNPAID_PLANS)
  SELECT 1, PHONE COLLATE utf8mb4_nopad_bin, 0, 0, SUM(ORDER_LISTED),
    SUM(COALESCE(STATUS = 0, 0) AND ORDER_STATE = 0 AND DUE_DATE IS NOT NULL)
  FROM ORDER_REPAY_PLAN WHERE PHONE IS NOT NULL AND @vemo_term_figures_done = 0 GROUP BY 2
  HAVING SUM(ORDER_LISTED) <> 0 OR SUM(COALESCE(STATUS = 0, 0) AND ORDER_STATE = 0 AND DUE_DATE IS NOT NULL) <> 0
  ON DUPLICATE KEY UPDATE LISTED_PLANS = LISTED_PLANS + VALUES(LISTED_PLANS),
    UNPAID_PLANS = UNPAID_PLANS + VALUES(UNPAID_PLANS);
INSERT INTO TERM_FIGURES (KIND, VAL, LIVE_ORDERS, PLANNED_ORDERS, LISTED_PLANS, LISTED_PAID_PLANS)
  SELECT 2, NAME COLLATE utf8mb4_nopad_bin, SUM(COALESCE(DELETED = 0, 0)),
    SUM(COALESCE(DELETED = 0, 0) * (PLAN_COUNT > 0)), SUM(IF(COALESCE(DELETED, 0) = 0, PLAN_COUNT, 0)),
    SUM(IF(COALESCE(DELETED, 0) = 0, PAID_COUNT, 0))
  FROM ORDER_INFO WHERE NAME IS NOT NULL AND @vemo_term_figures_done = 0 GROUP BY 2
  HAVING SUM(COALESCE(DELETED = 0, 0)) <> 0 OR SUM(IF(COALESCE(DELETED, 0) = 0, PLAN_COUNT, 0)) <> 0;
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('term-figures', NOW());
COMMIT;
