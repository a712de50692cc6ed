-- The order list's name filter, which matches an order's name or its member's name, counted from kept
-- figures. Safe to load again and loaded on every start, like the files before it: the tables only when
-- missing, routines and triggers replaced, the backfill done once (marked in SCHEMA_UPGRADE).
--
-- Kept by triggers in the transaction of every write to the orders, for the orders with DELETED 0:
-- - PHONE_NAME_FIGURES: the orders of every pair of phone and order name (NAME_NULL 1: no name);
-- - MEMBER_ORDER_FIGURES: the orders of every phone, and the number of its pairs.
-- The phone is kept in the columns' collation, as an order finds its member (ORDER_INFO.PHONE =
-- MEMBER_INFO.ID), and the name byte for byte, as TERM_FIGURES keeps it (009). So the orders of the members
-- whose name holds a text are the sum of their phones' figures, and those among them whose own name holds
-- it too are the sum of their pairs that hold it, read through the member key: an order usually carries its
-- member's name, so a member has about one pair. A figure that comes to 0 has no row.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS MEMBER_ORDER_FIGURES (
  PHONE       VARCHAR(64) NOT NULL,
  LIVE_ORDERS BIGINT      NOT NULL DEFAULT 0,
  NAMES       BIGINT      NOT NULL DEFAULT 0,
  PRIMARY KEY (PHONE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS PHONE_NAME_FIGURES (
  PHONE       VARCHAR(64)  NOT NULL,
  NAME_NULL   TINYINT      NOT NULL,
  NAME        VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  LIVE_ORDERS BIGINT       NOT NULL DEFAULT 0,
  PRIMARY KEY (PHONE, NAME_NULL, NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

DELIMITER //

-- What one order row adds (sign 1) to the figures of its phone and its pair, or takes away (-1).
CREATE OR REPLACE PROCEDURE VEMO_MEMBER_ORDER_FIGURES(
    phone_v VARCHAR(64), name_v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin, deleted_v INT,
    sign INT)
  MODIFIES SQL DATA
BEGIN
  DECLARE pair_orders BIGINT;
  DECLARE d_names INT DEFAULT 0;
  IF phone_v IS NOT NULL AND deleted_v <=> 0 THEN
    INSERT INTO PHONE_NAME_FIGURES (PHONE, NAME_NULL, NAME, LIVE_ORDERS)
      VALUES (phone_v, name_v IS NULL, COALESCE(name_v, ''), sign)
      ON DUPLICATE KEY UPDATE LIVE_ORDERS = LIVE_ORDERS + sign;
    -- The row is this transaction's own write now (locked), so this reads its latest figure: a pair
    -- comes with its first order and goes with its last.
    SELECT LIVE_ORDERS INTO pair_orders FROM PHONE_NAME_FIGURES
      WHERE PHONE = phone_v AND NAME_NULL = (name_v IS NULL) AND NAME = COALESCE(name_v, '');
    IF sign > 0 AND pair_orders = 1 THEN
      SET d_names = 1;
    ELSEIF sign < 0 AND pair_orders = 0 THEN
      DELETE FROM PHONE_NAME_FIGURES WHERE PHONE = phone_v AND NAME_NULL = (name_v IS NULL)
        AND NAME = COALESCE(name_v, '');
      SET d_names = -1;
    END IF;
    INSERT INTO MEMBER_ORDER_FIGURES (PHONE, LIVE_ORDERS, NAMES) VALUES (phone_v, sign, d_names)
      ON DUPLICATE KEY UPDATE LIVE_ORDERS = LIVE_ORDERS + sign, NAMES = NAMES + d_names;
    IF sign < 0 THEN
      DELETE FROM MEMBER_ORDER_FIGURES WHERE PHONE = phone_v AND LIVE_ORDERS = 0;
    END IF;
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_MEMBER_FIGURES_AI AFTER INSERT ON ORDER_INFO FOR EACH ROW
BEGIN
  CALL VEMO_MEMBER_ORDER_FIGURES(NEW.PHONE, NEW.NAME, NEW.DELETED, 1);
END //

-- Only a new phone, name or DELETED moves an order between figures; a status change writes nothing here.
CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_MEMBER_FIGURES_AU AFTER UPDATE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF NOT (BINARY OLD.PHONE <=> BINARY NEW.PHONE) OR NOT (BINARY OLD.NAME <=> BINARY NEW.NAME)
     OR NOT (OLD.DELETED <=> NEW.DELETED) THEN
    CALL VEMO_MEMBER_ORDER_FIGURES(OLD.PHONE, OLD.NAME, OLD.DELETED, -1);
    CALL VEMO_MEMBER_ORDER_FIGURES(NEW.PHONE, NEW.NAME, NEW.DELETED, 1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_MEMBER_FIGURES_AD AFTER DELETE ON ORDER_INFO FOR EACH ROW
BEGIN
  CALL VEMO_MEMBER_ORDER_FIGURES(OLD.PHONE, OLD.NAME, OLD.DELETED, -1);
END //

DELIMITER ;

-- One-time backfill, in one transaction whose locking reads wait for writers still open and hold back
-- new ones until it commits (as in 004). The triggers above already run; what they wrote before is
-- replaced. The order names' live orders, which 009 did not always keep, are counted again with them
-- (the names' other figures stay).
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_member_figures_done FROM SCHEMA_UPGRADE WHERE NAME = 'member-order-figures'
  FOR UPDATE;
DELETE FROM PHONE_NAME_FIGURES WHERE @vemo_member_figures_done = 0;
DELETE FROM MEMBER_ORDER_FIGURES WHERE @vemo_member_figures_done = 0;
INSERT INTO PHONE_NAME_FIGURES (PHONE, NAME_NULL, NAME, LIVE_ORDERS)
  SELECT PHONE, NAME IS NULL, COALESCE(NAME, '') COLLATE utf8mb4_nopad_bin, COUNT(*) FROM ORDER_INFO
  WHERE PHONE IS NOT NULL AND DELETED = 0 AND @vemo_member_figures_done = 0 GROUP BY 1, 2, 3;
INSERT INTO MEMBER_ORDER_FIGURES (PHONE, LIVE_ORDERS, NAMES)
  SELECT PHONE, SUM(LIVE_ORDERS), COUNT(*) FROM PHONE_NAME_FIGURES
  WHERE @vemo_member_figures_done = 0 GROUP BY PHONE;
UPDATE TERM_FIGURES SET LIVE_ORDERS = 0 WHERE KIND = 2 AND @vemo_member_figures_done = 0;
INSERT INTO TERM_FIGURES (KIND, VAL, LIVE_ORDERS)
  SELECT 2, NAME COLLATE utf8mb4_nopad_bin, COUNT(*) FROM ORDER_INFO
  WHERE NAME IS NOT NULL AND DELETED = 0 AND @vemo_member_figures_done = 0 GROUP BY 2
  ON DUPLICATE KEY UPDATE LIVE_ORDERS = VALUES(LIVE_ORDERS);
DELETE FROM TERM_FIGURES WHERE KIND = 2 AND LIVE_ORDERS = 0 AND PLANNED_ORDERS = 0 AND LISTED_PLANS = 0
  AND UNPAID_PLANS = 0 AND @vemo_member_figures_done = 0;
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('member-order-figures', NOW());
COMMIT;
