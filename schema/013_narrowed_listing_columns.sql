-- The status and channel indexes of the listings with the columns the "contains" filters read. Safe to
-- load again and loaded on every start, like the files before it: indexes only when missing.
--
-- A phone or name filter beside a status or channel filter walks the range of that status or channel;
-- without the phone and name in the entries, each entry cost a read of its row (a status of 140,000
-- orders: 0.67 s, and 0.03 s from the entries alone). They replace the narrower indexes of the same
-- leading columns, which the status and channel filters alone read as well.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE INDEX IF NOT EXISTS IDX_ORDER_INFO_LIVE_STATUS_LISTING
  ON ORDER_INFO (DELETED, STATUS, CREATE_DATE, ORDER_ID, CHANNEL_CODE, PHONE, NAME);
CREATE INDEX IF NOT EXISTS IDX_ORDER_INFO_LIVE_CHANNEL_LISTING
  ON ORDER_INFO (DELETED, CHANNEL_CODE, CREATE_DATE, ORDER_ID, PHONE, NAME);
CREATE INDEX IF NOT EXISTS IDX_ORDER_REPAY_PLAN_LISTED_STATUS_COLS
  ON ORDER_REPAY_PLAN (ORDER_LISTED, STATUS, CREATE_TIME DESC, PERIOD_NO, ID, ORDER_ID, PHONE);
DROP INDEX IF EXISTS IDX_ORDER_INFO_LIVE_STATUS ON ORDER_INFO;
DROP INDEX IF EXISTS IDX_ORDER_INFO_LIVE_CHANNEL ON ORDER_INFO;
DROP INDEX IF EXISTS IDX_ORDER_REPAY_PLAN_LISTED_STATUS ON ORDER_REPAY_PLAN;
