-- Back-office listings over a large book (a million orders and more). Safe to load again and loaded on
-- every start, like the files before it: columns and indexes only when missing, triggers and routines
-- replaced, and the backfill of the kept figures done once (marked in SCHEMA_UPGRADE).
--
-- Kept figures. Counting a million rows takes about a second, so the counts the back office shows
-- unfiltered are kept by triggers, in the transaction of every write to the order tables:
-- - ORDER_INFO.PLAN_COUNT: the order's instalments (an order "has a plan" when it is above 0);
-- - ORDER_FIGURES: live orders (DELETED = 0) and live orders with instalments, per status and channel;
-- - PLAN_FIGURES: instalments per state of their order, status and due day.
-- Each figure is spread over a few slots (by connection) so that concurrent writers seldom wait on one
-- row; a figure is the sum of its slots. NULL keys are kept as a flag beside an empty key.
--
-- Plan writes lock their order row first (the service does, and the instalment triggers update it), so
-- an order's state and its instalments' figures change one writer at a time.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

ALTER TABLE ORDER_INFO ADD COLUMN IF NOT EXISTS PLAN_COUNT INT NOT NULL DEFAULT 0;

-- The comparison form of a member's name (see VEMO_NAME_KEY), compared byte for byte.
ALTER TABLE MEMBER_INFO ADD COLUMN IF NOT EXISTS NAME_KEY VARCHAR(255) CHARACTER SET utf8mb4
  COLLATE utf8mb4_nopad_bin NULL DEFAULT NULL;

CREATE TABLE IF NOT EXISTS ORDER_FIGURES (
  STATUS_NULL  TINYINT     NOT NULL,
  STATUS       VARCHAR(64) NOT NULL,
  CHANNEL_NULL TINYINT     NOT NULL,
  CHANNEL_CODE VARCHAR(32) NOT NULL,
  SLOT         TINYINT     NOT NULL,
  ORDERS       BIGINT      NOT NULL DEFAULT 0,
  PLANNED      BIGINT      NOT NULL DEFAULT 0,
  PRIMARY KEY (STATUS_NULL, STATUS, CHANNEL_NULL, CHANNEL_CODE, SLOT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ORDER_STATE: 0 the order is live (DELETED = 0), 1 its DELETED is NULL, 2 it is deleted (any other
-- value), 3 there is no order row with that ID.
CREATE TABLE IF NOT EXISTS PLAN_FIGURES (
  ORDER_STATE TINYINT NOT NULL,
  STATUS_NULL TINYINT NOT NULL,
  STATUS      INT     NOT NULL,
  DUE_NULL    TINYINT NOT NULL,
  DUE_DAY     DATE    NOT NULL,
  SLOT        TINYINT NOT NULL,
  PLANS       BIGINT  NOT NULL DEFAULT 0,
  PRIMARY KEY (ORDER_STATE, STATUS_NULL, STATUS, DUE_NULL, DUE_DAY, SLOT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Narrow indexes. Live orders newest first (the order ID right after the time: it orders equal times)
-- with what the filters and the summary read (per status and per channel: 013); an order's deleted flag and
-- instalment count by its ID, for the instalment listings' join and the order number filters (it
-- replaces the index of the first two alone); the instalments in listing order, and by status and due
-- date: 006; the members' day and total counts.
CREATE INDEX IF NOT EXISTS IDX_ORDER_INFO_LIVE ON ORDER_INFO (DELETED, CREATE_DATE, ORDER_ID, PLAN_COUNT, PHONE, NAME);
CREATE INDEX IF NOT EXISTS IDX_ORDER_INFO_ID_PLANS ON ORDER_INFO (ORDER_ID, DELETED, PLAN_COUNT);
DROP INDEX IF EXISTS IDX_ORDER_INFO_ID_DELETED ON ORDER_INFO;
CREATE INDEX IF NOT EXISTS IDX_MEMBER_INFO_LIVE ON MEMBER_INFO (DELETED, ADD_TIME);
CREATE INDEX IF NOT EXISTS IDX_MEMBER_INFO_NAME_KEY ON MEMBER_INFO (NAME_KEY);

DELIMITER //

-- The comparison form of a name: without tab, line feed, carriage return, space and ASCII punctuation,
-- ASCII capitals in lower case, every other character kept. The service normalizes a typed name the
-- same way; the two must agree byte for byte.
CREATE OR REPLACE FUNCTION VEMO_NAME_KEY(name VARCHAR(255) CHARACTER SET utf8mb4)
  RETURNS VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin
  DETERMINISTIC NO SQL
BEGIN
  DECLARE k VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;
  DECLARE i INT DEFAULT 0;
  IF name IS NULL THEN
    RETURN NULL;
  END IF;
  SET k = REGEXP_REPLACE(name COLLATE utf8mb4_nopad_bin, '[\\x09\\x0A\\x0D\\x20-\\x2F\\x3A-\\x40\\x5B-\\x60\\x7B-\\x7E]', '');
  WHILE i < 26 DO
    SET k = REPLACE(k, CHAR(65 + i USING utf8mb4), CHAR(97 + i USING utf8mb4));
    SET i = i + 1;
  END WHILE;
  RETURN k;
END //

CREATE OR REPLACE PROCEDURE VEMO_ORDER_FIGURE(s VARCHAR(64) CHARACTER SET utf8mb4, c VARCHAR(32) CHARACTER SET utf8mb4,
                                              orders_delta INT, planned_delta INT)
  MODIFIES SQL DATA
BEGIN
  INSERT INTO ORDER_FIGURES (STATUS_NULL, STATUS, CHANNEL_NULL, CHANNEL_CODE, SLOT, ORDERS, PLANNED)
  VALUES (s IS NULL, IFNULL(s, ''), c IS NULL, IFNULL(c, ''), CONNECTION_ID() % 4, orders_delta, planned_delta)
  ON DUPLICATE KEY UPDATE ORDERS = ORDERS + orders_delta, PLANNED = PLANNED + planned_delta;
END //

CREATE OR REPLACE PROCEDURE VEMO_PLAN_FIGURE(st INT, s INT, due DATETIME, delta INT)
  MODIFIES SQL DATA
BEGIN
  INSERT INTO PLAN_FIGURES (ORDER_STATE, STATUS_NULL, STATUS, DUE_NULL, DUE_DAY, SLOT, PLANS)
  VALUES (st, s IS NULL, IFNULL(s, 0), due IS NULL, IFNULL(DATE(due), '1000-01-01'), CONNECTION_ID() % 4, delta)
  ON DUPLICATE KEY UPDATE PLANS = PLANS + delta;
END //

-- The instalments of one order ID move from one order state to another.
CREATE OR REPLACE PROCEDURE VEMO_MOVE_PLANS(oid VARCHAR(32) CHARACTER SET utf8mb4, from_state INT, to_state INT)
  MODIFIES SQL DATA
BEGIN
  IF from_state <> to_state THEN
    INSERT INTO PLAN_FIGURES (ORDER_STATE, STATUS_NULL, STATUS, DUE_NULL, DUE_DAY, SLOT, PLANS)
    SELECT x.ST, p.SN, p.S, p.DN, p.DD, CONNECTION_ID() % 4, x.SGN * p.C
    FROM (SELECT STATUS IS NULL AS SN, IFNULL(STATUS, 0) AS S, DUE_DATE IS NULL AS DN,
                 IFNULL(DATE(DUE_DATE), '1000-01-01') AS DD, COUNT(*) AS C
          FROM ORDER_REPAY_PLAN WHERE ORDER_ID = oid GROUP BY 1, 2, 3, 4) p
    CROSS JOIN (SELECT from_state AS ST, -1 AS SGN UNION ALL SELECT to_state, 1) x
    ORDER BY 1, 2, 3, 4, 5
    ON DUPLICATE KEY UPDATE PLANS = PLANS + VALUES(PLANS);
  END IF;
END //

CREATE OR REPLACE FUNCTION VEMO_ORDER_STATE(deleted INT) RETURNS INT DETERMINISTIC NO SQL
  RETURN IF(deleted IS NULL, 1, IF(deleted = 0, 0, 2)) //

-- State of the order of an instalment; 3 when there is no such order. Called after the instalment
-- trigger updated the order row, so the row is locked and read as it stands.
CREATE OR REPLACE FUNCTION VEMO_PLAN_ORDER_STATE(oid VARCHAR(32) CHARACTER SET utf8mb4) RETURNS INT
  READS SQL DATA
BEGIN
  DECLARE st INT DEFAULT 3;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET st = 3;
  SELECT VEMO_ORDER_STATE(DELETED) INTO st FROM ORDER_INFO WHERE ORDER_ID = oid LIMIT 1;
  RETURN st;
END //

-- @vemo_figures_off is set only by the one-time backfill below, which recounts everything itself.
CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_BI BEFORE INSERT ON ORDER_INFO FOR EACH ROW
BEGIN
  IF @vemo_figures_off IS NULL THEN
    SET NEW.PLAN_COUNT = (SELECT COUNT(*) FROM ORDER_REPAY_PLAN p WHERE p.ORDER_ID = NEW.ORDER_ID);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_AI AFTER INSERT ON ORDER_INFO FOR EACH ROW
BEGIN
  IF @vemo_figures_off IS NULL THEN
    IF NEW.DELETED = 0 THEN
      CALL VEMO_ORDER_FIGURE(NEW.STATUS, NEW.CHANNEL_CODE, 1, NEW.PLAN_COUNT > 0);
    END IF;
    IF NEW.PLAN_COUNT > 0 THEN
      CALL VEMO_MOVE_PLANS(NEW.ORDER_ID, 3, VEMO_ORDER_STATE(NEW.DELETED));
    END IF;
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_BU BEFORE UPDATE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF @vemo_figures_off IS NULL AND NOT (NEW.ORDER_ID <=> OLD.ORDER_ID) THEN
    SET NEW.PLAN_COUNT = (SELECT COUNT(*) FROM ORDER_REPAY_PLAN p WHERE p.ORDER_ID = NEW.ORDER_ID);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_AU AFTER UPDATE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF @vemo_figures_off IS NULL THEN
    IF NOT (OLD.DELETED <=> NEW.DELETED AND OLD.STATUS <=> NEW.STATUS AND OLD.CHANNEL_CODE <=> NEW.CHANNEL_CODE
            AND (OLD.PLAN_COUNT > 0) = (NEW.PLAN_COUNT > 0)) THEN
      IF OLD.DELETED = 0 THEN
        CALL VEMO_ORDER_FIGURE(OLD.STATUS, OLD.CHANNEL_CODE, -1, -(OLD.PLAN_COUNT > 0));
      END IF;
      IF NEW.DELETED = 0 THEN
        CALL VEMO_ORDER_FIGURE(NEW.STATUS, NEW.CHANNEL_CODE, 1, NEW.PLAN_COUNT > 0);
      END IF;
    END IF;
    IF NOT (NEW.ORDER_ID <=> OLD.ORDER_ID) THEN
      CALL VEMO_MOVE_PLANS(OLD.ORDER_ID, VEMO_ORDER_STATE(OLD.DELETED), 3);
      CALL VEMO_MOVE_PLANS(NEW.ORDER_ID, 3, VEMO_ORDER_STATE(NEW.DELETED));
    ELSEIF NEW.PLAN_COUNT > 0 THEN
      CALL VEMO_MOVE_PLANS(NEW.ORDER_ID, VEMO_ORDER_STATE(OLD.DELETED), VEMO_ORDER_STATE(NEW.DELETED));
    END IF;
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_AD AFTER DELETE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF @vemo_figures_off IS NULL THEN
    IF OLD.DELETED = 0 THEN
      CALL VEMO_ORDER_FIGURE(OLD.STATUS, OLD.CHANNEL_CODE, -1, -(OLD.PLAN_COUNT > 0));
    END IF;
    IF OLD.PLAN_COUNT > 0 THEN
      CALL VEMO_MOVE_PLANS(OLD.ORDER_ID, VEMO_ORDER_STATE(OLD.DELETED), 3);
    END IF;
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_AI AFTER INSERT ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  IF @vemo_figures_off IS NULL THEN
    UPDATE ORDER_INFO SET PLAN_COUNT = PLAN_COUNT + 1 WHERE ORDER_ID = NEW.ORDER_ID;
    CALL VEMO_PLAN_FIGURE(VEMO_PLAN_ORDER_STATE(NEW.ORDER_ID), NEW.STATUS, NEW.DUE_DATE, 1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_AD AFTER DELETE ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  IF @vemo_figures_off IS NULL THEN
    UPDATE ORDER_INFO SET PLAN_COUNT = PLAN_COUNT - 1 WHERE ORDER_ID = OLD.ORDER_ID;
    CALL VEMO_PLAN_FIGURE(VEMO_PLAN_ORDER_STATE(OLD.ORDER_ID), OLD.STATUS, OLD.DUE_DATE, -1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_AU AFTER UPDATE ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  IF @vemo_figures_off IS NULL THEN
    IF NOT (NEW.ORDER_ID <=> OLD.ORDER_ID) THEN
      UPDATE ORDER_INFO SET PLAN_COUNT = PLAN_COUNT - 1 WHERE ORDER_ID = OLD.ORDER_ID;
      UPDATE ORDER_INFO SET PLAN_COUNT = PLAN_COUNT + 1 WHERE ORDER_ID = NEW.ORDER_ID;
    END IF;
    IF NOT (NEW.ORDER_ID <=> OLD.ORDER_ID AND NEW.STATUS <=> OLD.STATUS AND DATE(NEW.DUE_DATE) <=> DATE(OLD.DUE_DATE)) THEN
      CALL VEMO_PLAN_FIGURE(VEMO_PLAN_ORDER_STATE(OLD.ORDER_ID), OLD.STATUS, OLD.DUE_DATE, -1);
      CALL VEMO_PLAN_FIGURE(VEMO_PLAN_ORDER_STATE(NEW.ORDER_ID), NEW.STATUS, NEW.DUE_DATE, 1);
    END IF;
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_MEMBER_INFO_BI BEFORE INSERT ON MEMBER_INFO FOR EACH ROW
  SET NEW.NAME_KEY = VEMO_NAME_KEY(NEW.NAME) //

-- Only a changed name (compared as bytes: "é" and "e" are different names here) is normalized again.
CREATE OR REPLACE TRIGGER TRG_MEMBER_INFO_BU BEFORE UPDATE ON MEMBER_INFO FOR EACH ROW
BEGIN
  IF NOT (BINARY NEW.NAME <=> BINARY OLD.NAME) OR (NEW.NAME IS NOT NULL AND NEW.NAME_KEY IS NULL) THEN
    SET NEW.NAME_KEY = VEMO_NAME_KEY(NEW.NAME);
  END IF;
END //

DELIMITER ;

-- One-time backfill, in one transaction whose locking reads wait for writers still open and hold back
-- new ones until it commits, so the figures start exact. The triggers above already run; the figures
-- they wrote before are replaced.
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_upgrade_done FROM SCHEMA_UPGRADE WHERE NAME = 'listing-figures' FOR UPDATE;
SET @vemo_figures_off = IF(@vemo_upgrade_done = 0, 1, NULL);
-- Order by order through the instalments' (order, number) key: no temporary table of a million groups.
UPDATE ORDER_INFO o
  SET o.PLAN_COUNT = (SELECT COUNT(*) FROM ORDER_REPAY_PLAN p WHERE p.ORDER_ID = o.ORDER_ID)
  WHERE @vemo_upgrade_done = 0;
DELETE FROM ORDER_FIGURES WHERE @vemo_upgrade_done = 0;
INSERT INTO ORDER_FIGURES (STATUS_NULL, STATUS, CHANNEL_NULL, CHANNEL_CODE, SLOT, ORDERS, PLANNED)
  SELECT STATUS IS NULL, IFNULL(STATUS, ''), CHANNEL_CODE IS NULL, IFNULL(CHANNEL_CODE, ''), 0, COUNT(*),
         SUM(PLAN_COUNT > 0)
  FROM ORDER_INFO WHERE DELETED = 0 AND @vemo_upgrade_done = 0
  GROUP BY 1, 2, 3, 4
  ON DUPLICATE KEY UPDATE ORDERS = ORDERS + VALUES(ORDERS), PLANNED = PLANNED + VALUES(PLANNED);
DELETE FROM PLAN_FIGURES WHERE @vemo_upgrade_done = 0;
INSERT INTO PLAN_FIGURES (ORDER_STATE, STATUS_NULL, STATUS, DUE_NULL, DUE_DAY, SLOT, PLANS)
  SELECT IF(o.ORDER_ID IS NULL, 3, VEMO_ORDER_STATE(o.DELETED)), p.STATUS IS NULL, IFNULL(p.STATUS, 0),
         p.DUE_DATE IS NULL, IFNULL(DATE(p.DUE_DATE), '1000-01-01'), 0, COUNT(*)
  FROM ORDER_REPAY_PLAN p LEFT JOIN ORDER_INFO o ON o.ORDER_ID = p.ORDER_ID
  WHERE @vemo_upgrade_done = 0
  GROUP BY 1, 2, 3, 4, 5
  ON DUPLICATE KEY UPDATE PLANS = PLANS + VALUES(PLANS);
UPDATE MEMBER_INFO SET NAME_KEY = VEMO_NAME_KEY(NAME) WHERE @vemo_upgrade_done = 0 AND NAME IS NOT NULL;
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('listing-figures', NOW());
SET @vemo_figures_off = NULL;
COMMIT;
