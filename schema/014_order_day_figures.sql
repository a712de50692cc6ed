-- The order list's time filter counted from kept figures. Safe to load again and loaded on every start,
-- like the files before it: the table only when missing, routines and triggers replaced, the backfill done
-- once (marked in SCHEMA_UPGRADE).
--
-- ORDER_DAY_FIGURES keeps the live orders (DELETED 0) created on each day, per status and channel, as
-- ORDER_FIGURES keeps them without the day (004): a time filter counts the whole days between its bounds
-- from here and the orders of the days its bounds fall on from the listing's index. An order without a
-- creation time is in no day: no time filter finds it. Kept by triggers in the transaction of every write
-- to the orders, spread over four slots like ORDER_FIGURES so that writers of the same day do not queue on
-- one row.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS ORDER_DAY_FIGURES (
  DAY          DATE        NOT NULL,
  STATUS_NULL  TINYINT     NOT NULL,
  STATUS       VARCHAR(64) NOT NULL,
  CHANNEL_NULL TINYINT     NOT NULL,
  CHANNEL_CODE VARCHAR(32) NOT NULL,
  SLOT         TINYINT     NOT NULL,
  ORDERS       BIGINT      NOT NULL DEFAULT 0,
  PRIMARY KEY (DAY, STATUS_NULL, STATUS, CHANNEL_NULL, CHANNEL_CODE, SLOT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

DELIMITER //

-- What one order row adds (sign 1) to the figures of its day, or takes away (-1).
CREATE OR REPLACE PROCEDURE VEMO_ORDER_DAY_FIGURE(created DATETIME, s VARCHAR(64) CHARACTER SET utf8mb4,
                                                  c VARCHAR(32) CHARACTER SET utf8mb4, deleted_v INT, sign INT)
  MODIFIES SQL DATA
BEGIN
  IF created IS NOT NULL AND deleted_v <=> 0 THEN
    INSERT INTO ORDER_DAY_FIGURES (DAY, STATUS_NULL, STATUS, CHANNEL_NULL, CHANNEL_CODE, SLOT, ORDERS)
      VALUES (DATE(created), s IS NULL, IFNULL(s, ''), c IS NULL, IFNULL(c, ''), CONNECTION_ID() % 4, sign)
      ON DUPLICATE KEY UPDATE ORDERS = ORDERS + sign;
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_DAY_FIGURES_AI AFTER INSERT ON ORDER_INFO FOR EACH ROW
BEGIN
  CALL VEMO_ORDER_DAY_FIGURE(NEW.CREATE_DATE, NEW.STATUS, NEW.CHANNEL_CODE, NEW.DELETED, 1);
END //

-- Only a new day, status, channel or DELETED moves an order between figures.
CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_DAY_FIGURES_AU AFTER UPDATE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF NOT (DATE(OLD.CREATE_DATE) <=> DATE(NEW.CREATE_DATE) AND OLD.STATUS <=> NEW.STATUS
          AND OLD.CHANNEL_CODE <=> NEW.CHANNEL_CODE AND OLD.DELETED <=> NEW.DELETED) THEN
    CALL VEMO_ORDER_DAY_FIGURE(OLD.CREATE_DATE, OLD.STATUS, OLD.CHANNEL_CODE, OLD.DELETED, -1);
    CALL VEMO_ORDER_DAY_FIGURE(NEW.CREATE_DATE, NEW.STATUS, NEW.CHANNEL_CODE, NEW.DELETED, 1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_DAY_FIGURES_AD AFTER DELETE ON ORDER_INFO FOR EACH ROW
BEGIN
  CALL VEMO_ORDER_DAY_FIGURE(OLD.CREATE_DATE, OLD.STATUS, OLD.CHANNEL_CODE, OLD.DELETED, -1);
END //

DELIMITER ;

-- One-time backfill, in one transaction whose locking reads wait for writers still open and hold back
-- new ones until it commits (as in 004). The triggers above already run; what they wrote before is
-- replaced.
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_day_figures_done FROM SCHEMA_UPGRADE WHERE NAME = 'order-day-figures' FOR UPDATE;
DELETE FROM ORDER_DAY_FIGURES WHERE @vemo_day_figures_done = 0;
INSERT INTO ORDER_DAY_FIGURES (DAY, STATUS_NULL, STATUS, CHANNEL_NULL, CHANNEL_CODE, SLOT, ORDERS)
  SELECT DATE(CREATE_DATE), STATUS IS NULL, IFNULL(STATUS, ''), CHANNEL_CODE IS NULL, IFNULL(CHANNEL_CODE, ''), 0,
         COUNT(*)
  FROM ORDER_INFO WHERE DELETED = 0 AND CREATE_DATE IS NOT NULL AND @vemo_day_figures_done = 0
  GROUP BY 1, 2, 3, 4, 5
  ON DUPLICATE KEY UPDATE ORDERS = ORDERS + VALUES(ORDERS);
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('order-day-figures', NOW());
COMMIT;
