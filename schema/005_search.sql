-- "Contains" filters and the login log over a large book. Safe to load again and loaded on every start,
-- like the files before it: tables only when missing, routines and triggers replaced, and the backfill
-- done once (marked in SCHEMA_UPGRADE).
--
-- Search terms. A filter "phone contains x" or "name contains x" (LIKE '%x%') cannot use an index. The
-- distinct values of the searched columns are kept once each in SEARCH_TERM (KIND 1: the phones of orders
-- and instalments; KIND 2: the names of orders and members), byte for byte, with the number of rows that
-- hold them; every substring of one to three characters of a value is a row of SEARCH_GRAM. Characters,
-- not bytes, and compared in the collation of the searched columns, as LIKE compares them. A filter reads
-- the values holding every gram of its text, checks the real LIKE on those values only, and then finds
-- the rows of the matching values through the columns' indexes (and checks LIKE on them again). Kept by
-- triggers in the transaction of every write to the source rows; a value no row holds any more is removed
-- with its grams.
--
-- The login log's row count is kept the same way as the order figures (slots by connection).

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SEARCH_TERM (
  ID   BIGINT       NOT NULL AUTO_INCREMENT,
  KIND TINYINT      NOT NULL,
  VAL  VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  REFS BIGINT       NOT NULL DEFAULT 0,
  PRIMARY KEY (ID),
  UNIQUE KEY UK_SEARCH_TERM (KIND, VAL)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Grams equal in the collation ("A" and "a") are one row per value.
CREATE TABLE IF NOT EXISTS SEARCH_GRAM (
  KIND    TINYINT    NOT NULL,
  N       TINYINT    NOT NULL,
  GRAM    VARCHAR(3) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
  TERM_ID BIGINT     NOT NULL,
  PRIMARY KEY (KIND, N, GRAM, TERM_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS LOGIN_LOG_FIGURES (
  SLOT TINYINT NOT NULL,
  ROWS_KEPT BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (SLOT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The orders of a name, for the name filters' candidates: IDX_ORDER_INFO_NAME_PAID_LISTING (015).

DELIMITER //

-- Adds (keep = 1) or removes the grams of one value.
CREATE OR REPLACE PROCEDURE VEMO_SEARCH_GRAMS(k TINYINT, v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin,
                                              tid BIGINT, keep TINYINT)
  MODIFIES SQL DATA
BEGIN
  -- Named unlike any column: a variable of a column's name would stand for it in the statements below.
  DECLARE chars INT DEFAULT CHAR_LENGTH(v);
  DECLARE pos INT DEFAULT 1;
  DECLARE glen INT;
  -- In the grams' collation, so the delete finds them through the key.
  DECLARE g VARCHAR(3) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
  WHILE pos <= chars DO
    SET glen = 1;
    WHILE glen <= 3 AND pos + glen - 1 <= chars DO
      SET g = SUBSTRING(v, pos, glen);
      IF keep THEN
        INSERT IGNORE INTO SEARCH_GRAM (KIND, N, GRAM, TERM_ID) VALUES (k, glen, g, tid);
      ELSE
        DELETE FROM SEARCH_GRAM WHERE KIND = k AND N = glen AND GRAM = g AND TERM_ID = tid;
      END IF;
      SET glen = glen + 1;
    END WHILE;
    SET pos = pos + 1;
  END WHILE;
END //

-- One more (delta 1) or one fewer (-1) row holds the value v.
CREATE OR REPLACE PROCEDURE VEMO_SEARCH_TERM(k TINYINT, v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin,
                                             delta INT)
  MODIFIES SQL DATA
BEGIN
  DECLARE tid BIGINT;
  DECLARE kept BIGINT;
  IF v IS NOT NULL THEN
    INSERT INTO SEARCH_TERM (KIND, VAL, REFS) VALUES (k, v, delta) ON DUPLICATE KEY UPDATE REFS = REFS + delta;
    SELECT ID, REFS INTO tid, kept FROM SEARCH_TERM WHERE KIND = k AND VAL = v;
    IF kept <= 0 THEN
      CALL VEMO_SEARCH_GRAMS(k, v, tid, 0);
      DELETE FROM SEARCH_TERM WHERE ID = tid;
    ELSEIF kept = delta THEN
      CALL VEMO_SEARCH_GRAMS(k, v, tid, 1);
    END IF;
  END IF;
END //

-- A value moves when its bytes change ("a" to "A" too: the term is kept byte for byte).
CREATE OR REPLACE PROCEDURE VEMO_SEARCH_MOVE(k TINYINT, old_v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin,
                                             new_v VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin)
  MODIFIES SQL DATA
BEGIN
  IF NOT (old_v <=> new_v) THEN
    CALL VEMO_SEARCH_TERM(k, old_v, -1);
    CALL VEMO_SEARCH_TERM(k, new_v, 1);
  END IF;
END //

-- @vemo_search_off is set only by the one-time backfill below, which counts everything itself.
CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_SEARCH_AI AFTER INSERT ON ORDER_INFO FOR EACH ROW
BEGIN
  IF @vemo_search_off IS NULL THEN
    CALL VEMO_SEARCH_TERM(1, NEW.PHONE, 1);
    CALL VEMO_SEARCH_TERM(2, NEW.NAME, 1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_SEARCH_AU AFTER UPDATE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF @vemo_search_off IS NULL THEN
    CALL VEMO_SEARCH_MOVE(1, OLD.PHONE, NEW.PHONE);
    CALL VEMO_SEARCH_MOVE(2, OLD.NAME, NEW.NAME);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_INFO_SEARCH_AD AFTER DELETE ON ORDER_INFO FOR EACH ROW
BEGIN
  IF @vemo_search_off IS NULL THEN
    CALL VEMO_SEARCH_TERM(1, OLD.PHONE, -1);
    CALL VEMO_SEARCH_TERM(2, OLD.NAME, -1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_SEARCH_AI AFTER INSERT ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  IF @vemo_search_off IS NULL THEN
    CALL VEMO_SEARCH_TERM(1, NEW.PHONE, 1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_SEARCH_AU AFTER UPDATE ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  IF @vemo_search_off IS NULL THEN
    CALL VEMO_SEARCH_MOVE(1, OLD.PHONE, NEW.PHONE);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ORDER_REPAY_PLAN_SEARCH_AD AFTER DELETE ON ORDER_REPAY_PLAN FOR EACH ROW
BEGIN
  IF @vemo_search_off IS NULL THEN
    CALL VEMO_SEARCH_TERM(1, OLD.PHONE, -1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_MEMBER_INFO_SEARCH_AI AFTER INSERT ON MEMBER_INFO FOR EACH ROW
BEGIN
  IF @vemo_search_off IS NULL THEN
    CALL VEMO_SEARCH_TERM(2, NEW.NAME, 1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_MEMBER_INFO_SEARCH_AU AFTER UPDATE ON MEMBER_INFO FOR EACH ROW
BEGIN
  IF @vemo_search_off IS NULL THEN
    CALL VEMO_SEARCH_MOVE(2, OLD.NAME, NEW.NAME);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_MEMBER_INFO_SEARCH_AD AFTER DELETE ON MEMBER_INFO FOR EACH ROW
BEGIN
  IF @vemo_search_off IS NULL THEN
    CALL VEMO_SEARCH_TERM(2, OLD.NAME, -1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ADMIN_LOGIN_LOG_AI AFTER INSERT ON ADMIN_LOGIN_LOG FOR EACH ROW
BEGIN
  IF @vemo_search_off IS NULL THEN
    INSERT INTO LOGIN_LOG_FIGURES (SLOT, ROWS_KEPT) VALUES (CONNECTION_ID() % 4, 1)
      ON DUPLICATE KEY UPDATE ROWS_KEPT = ROWS_KEPT + 1;
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ADMIN_LOGIN_LOG_AD AFTER DELETE ON ADMIN_LOGIN_LOG FOR EACH ROW
BEGIN
  IF @vemo_search_off IS NULL THEN
    INSERT INTO LOGIN_LOG_FIGURES (SLOT, ROWS_KEPT) VALUES (CONNECTION_ID() % 4, -1)
      ON DUPLICATE KEY UPDATE ROWS_KEPT = ROWS_KEPT - 1;
  END IF;
END //

DELIMITER ;

-- One-time backfill, in one transaction whose locking reads wait for writers still open and hold back
-- new ones until it commits (as in 004). The triggers above already run; what they wrote before is
-- replaced.
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_search_done FROM SCHEMA_UPGRADE WHERE NAME = 'search-terms' FOR UPDATE;
SET @vemo_search_off = IF(@vemo_search_done = 0, 1, NULL);
DELETE FROM SEARCH_GRAM WHERE @vemo_search_done = 0;
DELETE FROM SEARCH_TERM WHERE @vemo_search_done = 0;
-- Each table grouped on its own: the values of a million rows are a few hundred thousand groups.
INSERT INTO SEARCH_TERM (KIND, VAL, REFS)
  SELECT 1, PHONE COLLATE utf8mb4_nopad_bin, COUNT(*) FROM ORDER_INFO
  WHERE PHONE IS NOT NULL AND @vemo_search_done = 0 GROUP BY 2
  ON DUPLICATE KEY UPDATE REFS = REFS + VALUES(REFS);
INSERT INTO SEARCH_TERM (KIND, VAL, REFS)
  SELECT 1, PHONE COLLATE utf8mb4_nopad_bin, COUNT(*) FROM ORDER_REPAY_PLAN
  WHERE PHONE IS NOT NULL AND @vemo_search_done = 0 GROUP BY 2
  ON DUPLICATE KEY UPDATE REFS = REFS + VALUES(REFS);
INSERT INTO SEARCH_TERM (KIND, VAL, REFS)
  SELECT 2, NAME COLLATE utf8mb4_nopad_bin, COUNT(*) FROM ORDER_INFO
  WHERE NAME IS NOT NULL AND @vemo_search_done = 0 GROUP BY 2
  ON DUPLICATE KEY UPDATE REFS = REFS + VALUES(REFS);
INSERT INTO SEARCH_TERM (KIND, VAL, REFS)
  SELECT 2, NAME COLLATE utf8mb4_nopad_bin, COUNT(*) FROM MEMBER_INFO
  WHERE NAME IS NOT NULL AND @vemo_search_done = 0 GROUP BY 2
  ON DUPLICATE KEY UPDATE REFS = REFS + VALUES(REFS);
INSERT IGNORE INTO SEARCH_GRAM (KIND, N, GRAM, TERM_ID)
  SELECT t.KIND, n.seq, SUBSTRING(t.VAL, i.seq, n.seq), t.ID
  FROM SEARCH_TERM t JOIN seq_1_to_255 i ON i.seq <= CHAR_LENGTH(t.VAL) JOIN seq_1_to_3 n
    ON i.seq + n.seq - 1 <= CHAR_LENGTH(t.VAL)
  WHERE @vemo_search_done = 0;
DELETE FROM LOGIN_LOG_FIGURES WHERE @vemo_search_done = 0;
INSERT INTO LOGIN_LOG_FIGURES (SLOT, ROWS_KEPT)
  SELECT 0, COUNT(*) FROM ADMIN_LOGIN_LOG WHERE @vemo_search_done = 0
  ON DUPLICATE KEY UPDATE ROWS_KEPT = ROWS_KEPT + VALUES(ROWS_KEPT);
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('search-terms', NOW());
SET @vemo_search_off = NULL;
COMMIT;
