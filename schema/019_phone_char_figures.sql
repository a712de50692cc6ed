-- The order list's name filter of one character, counted from kept figures. Safe to load again and loaded
-- on every start, like the files before it: the table only when missing, routines and triggers replaced,
-- the backfill done once (marked in SCHEMA_UPGRADE).
--
-- PHONE_CHAR_FIGURES: for every phone (kept in the columns' collation, as an order finds its member) and
-- every character of its live orders' names, the live orders whose name holds that character. Characters
-- are compared in the collation, as LIKE compares them: "a", "A" and "á" are one row, and an order whose
-- name holds several of them counts once. So the orders whose own name and whose member's name both hold
-- one character are the sum of one figure per matching member, where the members' pairs of phone and order
-- name (011) are about ten a member when every order has a name of its own. A figure that comes to 0 has
-- no row. Kept by triggers in the transaction of every write to the orders, beside 011's.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS PHONE_CHAR_FIGURES (
  PHONE       VARCHAR(64) NOT NULL,
  CH          VARCHAR(1)  NOT NULL,
  LIVE_ORDERS BIGINT      NOT NULL DEFAULT 0,
  -- A character's figures side by side: a count reads that character's section in the members' order.
  PRIMARY KEY (CH, PHONE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

DELIMITER //

-- What one order row adds (sign 1) to the figures of its phone's characters, or takes away (-1).
CREATE OR REPLACE PROCEDURE VEMO_PHONE_CHAR_FIGURES(
    phone_v VARCHAR(64), name_v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci, deleted_v INT,
    sign INT)
  MODIFIES SQL DATA
BEGIN
  DECLARE chars INT DEFAULT CHAR_LENGTH(name_v);
  DECLARE pos INT DEFAULT 1;
  -- In the figures' collation, so the statements find the row through the key.
  DECLARE c VARCHAR(1) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
  IF phone_v IS NOT NULL AND name_v IS NOT NULL AND deleted_v <=> 0 THEN
    WHILE pos <= chars DO
      SET c = SUBSTRING(name_v, pos, 1);
      -- Each character once per name, compared as LIKE compares them (LOCATE finds no "À" in "aA",
      -- though the collation holds them equal).
      IF NOT LEFT(name_v, pos - 1) LIKE CONCAT('%', IF(c IN ('%', '_', '\\'), '\\', ''), c, '%') THEN
        INSERT INTO PHONE_CHAR_FIGURES (PHONE, CH, LIVE_ORDERS) VALUES (phone_v, c, sign)
          ON DUPLICATE KEY UPDATE LIVE_ORDERS = LIVE_ORDERS + sign;
        IF sign < 0 THEN
          DELETE FROM PHONE_CHAR_FIGURES WHERE PHONE = phone_v AND CH = c AND LIVE_ORDERS = 0;
        END IF;
      END IF;
      SET pos = pos + 1;
    END WHILE;
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_CHAR_FIGURES_AI AFTER INSERT ON ORDER_INFO FOR EACH ROW
BEGIN
  CALL VEMO_PHONE_CHAR_FIGURES(NEW.PHONE, NEW.NAME, NEW.DELETED, 1);
END //

-- Only a new phone, name or DELETED moves an order between figures; a status change writes nothing here.
CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_CHAR_FIGURES_AU AFTER UPDATE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF NOT (BINARY OLD.PHONE <=> BINARY NEW.PHONE) OR NOT (BINARY OLD.NAME <=> BINARY NEW.NAME)
     OR NOT (OLD.DELETED <=> NEW.DELETED) THEN
    CALL VEMO_PHONE_CHAR_FIGURES(OLD.PHONE, OLD.NAME, OLD.DELETED, -1);
    CALL VEMO_PHONE_CHAR_FIGURES(NEW.PHONE, NEW.NAME, NEW.DELETED, 1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_CHAR_FIGURES_AD AFTER DELETE ON ORDER_INFO FOR EACH ROW
BEGIN
  CALL VEMO_PHONE_CHAR_FIGURES(OLD.PHONE, OLD.NAME, OLD.DELETED, -1);
END //

DELIMITER ;

-- One-time backfill from the pairs of phone and order name (011), in one transaction whose locking reads
-- wait for writers still open and hold back new ones until it commits (as in 004). The triggers above
-- already run; what they wrote before is replaced.
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_char_figures_done FROM SCHEMA_UPGRADE WHERE NAME = 'phone-char-figures' FOR UPDATE;
DELETE FROM PHONE_CHAR_FIGURES WHERE @vemo_char_figures_done = 0;
INSERT INTO PHONE_CHAR_FIGURES (PHONE, CH, LIVE_ORDERS)
  SELECT f.PHONE, SUBSTRING(f.NAME, i.seq, 1) COLLATE utf8mb4_general_ci, SUM(f.LIVE_ORDERS)
  FROM PHONE_NAME_FIGURES f JOIN seq_1_to_255 i ON i.seq <= CHAR_LENGTH(f.NAME)
  WHERE f.NAME_NULL = 0 AND @vemo_char_figures_done = 0
    AND NOT LEFT(f.NAME, i.seq - 1) COLLATE utf8mb4_general_ci LIKE
      CONCAT('%', IF(SUBSTRING(f.NAME, i.seq, 1) IN ('%', '_', '\\'), '\\', ''), SUBSTRING(f.NAME, i.seq, 1), '%')
  GROUP BY 2, 1 ORDER BY 2, 1;
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('phone-char-figures', NOW());
COMMIT;
